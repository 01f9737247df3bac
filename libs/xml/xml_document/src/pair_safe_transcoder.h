#pragma once

#include <xercesc/util/TransService.hpp>

#include <memory>

namespace orvalen::plugin::xml::internal {

/// The library's transcoder of a byte encoding, answering "no" for either half of a
/// surrogate pair. The ICU transcoders behind windows-1251 and its kind accept a lone high
/// surrogate and drop it, so the serialiser wrote the low half alone as a character
/// reference (`&#xDE00;`, not an XML character). Told that neither half fits, the formatter
/// writes the pair as one reference of its code point (`&#x1F600;`). Reading and writing
/// otherwise go to the library's own transcoder unchanged.
class PairSafeTranscoder final : public xercesc::XMLTranscoder
{
public:
    /// Takes `inner`.
    PairSafeTranscoder(const XMLCh *encodingName,
                       XMLSize_t blockSize,
                       xercesc::MemoryManager *manager,
                       xercesc::XMLTranscoder *inner);
    ~PairSafeTranscoder() override = default;

    PairSafeTranscoder(const PairSafeTranscoder &) = delete;
    PairSafeTranscoder &operator=(const PairSafeTranscoder &) = delete;

    XMLSize_t transcodeFrom(const XMLByte *srcData,
                            XMLSize_t srcCount,
                            XMLCh *toFill,
                            XMLSize_t maxChars,
                            XMLSize_t &bytesEaten,
                            unsigned char *charSizes) override;
    XMLSize_t transcodeTo(const XMLCh *srcData,
                          XMLSize_t srcCount,
                          XMLByte *toFill,
                          XMLSize_t maxBytes,
                          XMLSize_t &charsEaten,
                          UnRepOpts options) override;
    bool canTranscodeTo(unsigned int toCheck) override;

    /// Makes the library answer every request for the encoding `name` (upper case, as the
    /// library looks names up) with this transcoder over its own. Call it with the library
    /// initialised, before any other thread uses it; the registration lasts until the
    /// library terminates.
    static void registerFor(const XMLCh *name);

private:
    std::unique_ptr<xercesc::XMLTranscoder> inner_;
};

} // namespace orvalen::plugin::xml::internal
