#include "canonical_document_transform.h"

#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include <algorithm>

namespace orvalen::plugin::xml::internal {

namespace {

/// Hands out the bytes it was given, whatever its input was.
class CanonicalBytes final : public TXFMBase
{
public:
    CanonicalBytes(xercesc::DOMDocument *document, const std::string &bytes)
        : TXFMBase(document)
        , bytes_(bytes)
    {}

    void setInput(TXFMBase *newInput) override { input = newInput; }

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return BYTE_STREAM; }

    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override
    {
        const std::size_t count = std::min<std::size_t>(maxToFill, bytes_.size() - position_);
        std::copy_n(bytes_.data() + position_, count, reinterpret_cast<char *>(toFill));
        position_ += count;
        return static_cast<unsigned int>(count);
    }

private:
    const std::string &bytes_;
    std::size_t position_ = 0;
};

} // namespace

CanonicalDocumentTransform::CanonicalDocumentTransform(const XSECEnv *env,
                                                       const std::string &canonical)
    : DSIGTransform(env)
    , canonical_(canonical)
{}

CanonicalDocumentTransform::~CanonicalDocumentTransform() = default;

void CanonicalDocumentTransform::appendTransformer(TXFMChain *input)
{
    TXFMBase *bytes = nullptr;
    XSECnew(bytes, CanonicalBytes(input->getLastTxfm()->getDocument(), canonical_));
    input->appendTxfm(bytes);
}

xercesc::DOMElement *CanonicalDocumentTransform::createBlankTransform(xercesc::DOMDocument *)
{
    return nullptr;
}

void CanonicalDocumentTransform::load() {}

} // namespace orvalen::plugin::xml::internal
