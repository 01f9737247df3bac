/*
 * Wraps the library's transcoder for one encoding and changes a single answer: whether a character
 * can be written. registerFor puts a name map into the table of the transcoding service; asked for
 * that name, the map gets the inner transcoder from the service's factory and wraps it.
 * Conversions in both directions are passed on as they come.
 */
#include "pair_safe_transcoder.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransENameMap.hpp>

#include <memory>

namespace orvalen::plugin::xml::internal {

namespace {

// The bounds are inclusive and cover both halves: 0xD83D and 0xDE00 are inside, 0xE000 is not.
bool isSurrogate(unsigned int unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

/// The transcoding service's own factory: asked through the name table, the service would
/// answer with the registered transcoder again.
struct ServiceFactory final : xercesc::XMLTransService
{
    static xercesc::XMLTranscoder *
    make(const XMLCh *name, XMLSize_t blockSize, xercesc::MemoryManager *manager)
    {
        // The factory method is protected in the base class. Named through the derived struct, its
        // pointer may be formed here, while its type remains that of the base, so it applies to
        // the service object and still dispatches virtually.
        const auto factory = &ServiceFactory::makeNewXMLTranscoder;
        xercesc::XMLTransService::Codes code = xercesc::XMLTransService::Ok;
        return (xercesc::XMLPlatformUtils::fgTransService->*factory)(
            name, code, blockSize, manager);
    }
};

class PairSafeNameMap final : public xercesc::ENameMap
{
public:
    explicit PairSafeNameMap(const XMLCh *name)
        : xercesc::ENameMap(name)
    {}

    xercesc::XMLTranscoder *makeNew(const XMLSize_t blockSize,
                                    xercesc::MemoryManager *const manager) const override
    {
        std::unique_ptr<xercesc::XMLTranscoder> inner(
            ServiceFactory::make(getKey(), blockSize, manager));
        if (!inner) {
            return nullptr;
        }
        // Ownership passes only once the wrapper is built: if the allocation throws, `inner` still
        // frees the transcoder.
        auto *made = new (manager) PairSafeTranscoder(getKey(), blockSize, manager, inner.get());
        inner.release();
        return made;
    }
};

} // namespace

PairSafeTranscoder::PairSafeTranscoder(const XMLCh *encodingName,
                                       XMLSize_t blockSize,
                                       xercesc::MemoryManager *manager,
                                       xercesc::XMLTranscoder *inner)
    : xercesc::XMLTranscoder(encodingName, blockSize, manager)
    , inner_(inner)
{}

XMLSize_t PairSafeTranscoder::transcodeFrom(const XMLByte *srcData,
                                            XMLSize_t srcCount,
                                            XMLCh *toFill,
                                            XMLSize_t maxChars,
                                            XMLSize_t &bytesEaten,
                                            unsigned char *charSizes)
{
    return inner_->transcodeFrom(srcData, srcCount, toFill, maxChars, bytesEaten, charSizes);
}

XMLSize_t PairSafeTranscoder::transcodeTo(const XMLCh *srcData,
                                          XMLSize_t srcCount,
                                          XMLByte *toFill,
                                          XMLSize_t maxBytes,
                                          XMLSize_t &charsEaten,
                                          UnRepOpts options)
{
    return inner_->transcodeTo(srcData, srcCount, toFill, maxBytes, charsEaten, options);
}

bool PairSafeTranscoder::canTranscodeTo(unsigned int toCheck)
{
    // The surrogate test comes first, so the inner transcoder's answer for a lone half is never
    // asked for.
    return !isSurrogate(toCheck) && inner_->canTranscodeTo(toCheck);
}

void PairSafeTranscoder::registerFor(const XMLCh *name)
{
    // The table takes the map, replacing one registered before, and keeps the key it is given
    // as it stands: the map's own copy of the name lives as long as the entry.
    auto *map = new PairSafeNameMap(name);
    xercesc::XMLTransService::addEncoding(map->getKey(), map);
}

} // namespace orvalen::plugin::xml::internal
