#include "enveloped_document_transform.h"

#include "canonical_writer.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/dsig/DSIGTransformC14n.hpp>
#include <xsec/dsig/DSIGTransformEnvelope.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include <memory>
#include <vector>

namespace orvalen::plugin::xml::internal {

namespace {

const char16_t exclusiveUri[] = u"http://www.w3.org/2001/10/xml-exc-c14n#";

/// The exclusive canonical form of the document without the signature element, read as the
/// digest asks for it. The project's writer leaves the element's subtree out as it walks;
/// where the library's canonicaliser writes the form instead, the element is out of the tree
/// from the first read until the last byte is handed out (or this object goes), and then back
/// before its old next sibling.
class DocumentWithoutSignature final : public TXFMBase
{
public:
    DocumentWithoutSignature(xercesc::DOMDocument *document, xercesc::DOMElement *signature)
        : TXFMBase(document)
        , document_(document)
        , signature_(signature)
    {}

    ~DocumentWithoutSignature() override
    {
        // A chain dropped part-way (a failed digest) still puts the signature back; the tree
        // cannot refuse a node at the place it was taken from, and a destructor must not throw.
        try {
            restore();
        } catch (...) {}
    }

    DocumentWithoutSignature(const DocumentWithoutSignature &) = delete;
    DocumentWithoutSignature &operator=(const DocumentWithoutSignature &) = delete;

    void setInput(TXFMBase *newInput) override { input = newInput; }

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return BYTE_STREAM; }

    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override
    {
        if (done_) {
            return 0;
        }
        if (!writer_ && !canonicaliser_) {
            const internal::CanonicalWriter::Options options{true, false, {}};
            if (internal::CanonicalWriter::matchesLibrary(document_, options)) {
                writer_ = std::make_unique<internal::CanonicalWriter>(
                    document_, options, std::vector<const xercesc::DOMNode *>{signature_});
            }
        }
        if (writer_) {
            const std::size_t count = writer_->read(reinterpret_cast<char *>(toFill),
                                                    static_cast<std::size_t>(maxToFill));
            done_ = count == 0;
            return static_cast<unsigned int>(count);
        }
        if (!canonicaliser_) {
            parent_ = signature_->getParentNode();
            if (parent_ != nullptr) {
                next_ = signature_->getNextSibling();
                parent_->removeChild(signature_);
            }
            canonicaliser_ = std::make_unique<XSECC14n20010315>(document_);
            canonicaliser_->setCommentsProcessing(false);
            canonicaliser_->setUseNamespaceStack(true);
            canonicaliser_->setExclusive();
        }
        const XMLSize_t count = canonicaliser_->outputBuffer(toFill, maxToFill);
        if (count == 0) {
            done_ = true;
            restore();
        }
        return static_cast<unsigned int>(count);
    }

private:
    void restore()
    {
        if (parent_ != nullptr) {
            xercesc::DOMNode *parent = parent_;
            parent_ = nullptr;
            parent->insertBefore(signature_, next_);
        }
    }

    xercesc::DOMDocument *document_;
    xercesc::DOMElement *signature_;
    xercesc::DOMNode *parent_ = nullptr;
    xercesc::DOMNode *next_ = nullptr;
    std::unique_ptr<internal::CanonicalWriter> writer_;
    std::unique_ptr<XSECC14n20010315> canonicaliser_;
    bool done_ = false;
};

} // namespace

EnvelopedDocumentTransform::EnvelopedDocumentTransform(const XSECEnv *env,
                                                       xercesc::DOMElement *signature)
    : DSIGTransform(env)
    , signature_(signature)
{}

EnvelopedDocumentTransform::~EnvelopedDocumentTransform() = default;

void EnvelopedDocumentTransform::appendTransformer(TXFMChain *input)
{
    TXFMBase *bytes = nullptr;
    XSECnew(bytes, DocumentWithoutSignature(input->getLastTxfm()->getDocument(), signature_));
    input->appendTxfm(bytes);
}

xercesc::DOMElement *EnvelopedDocumentTransform::createBlankTransform(xercesc::DOMDocument *)
{
    return nullptr;
}

void EnvelopedDocumentTransform::load() {}

bool isEnvelopedExclusive(const DSIGTransformList *transforms)
{
    if (transforms == nullptr || transforms->getSize() != 2
        || dynamic_cast<const DSIGTransformEnvelope *>(transforms->item(0)) == nullptr) {
        return false;
    }
    const auto *c14n = dynamic_cast<const DSIGTransformC14n *>(transforms->item(1));
    if (c14n == nullptr) {
        return false;
    }
    const XMLCh *prefixes = c14n->getPrefixList();
    return xercesc::XMLString::equals(c14n->getCanonicalizationMethod(), exclusiveUri)
           && (prefixes == nullptr || *prefixes == 0);
}

void useEnvelopedDocument(DSIGTransformList &transforms,
                          const XSECEnv *env,
                          xercesc::DOMElement *signature)
{
    while (transforms.getSize() != 0) {
        transforms.removeTransform(transforms.getSize() - 1);
    }
    transforms.addTransform(new EnvelopedDocumentTransform(env, signature));
}

} // namespace orvalen::plugin::xml::internal
