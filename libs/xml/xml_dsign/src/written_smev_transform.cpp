/*
 * Makes the bytes of canonicalisation plus the SMEV transform in a single chain element where the
 * input allows it. When appended, the transform asks `nodeInput` for the tree node at the end of
 * the chain and lets `SmevWriter` judge it. An accepted node goes to a `WrittenSmevForm`, which
 * gets its writer in `setInput` and hands out bytes through `readBytes`. Any other input gets the
 * two separate transforms, one after the other.
 */
#include "written_smev_transform.h"

#include "smev_writer.h"
#include "written_canonical_transform.h"
#include "xml/xml_dsign/dsig_transform_smev.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include <memory>

namespace orvalen::plugin::xml::internal {

namespace {

/// The chain element that hands on the SMEV form `SmevWriter` makes of its node input; seen
/// from the chain it is the SMEV transform's element.
class WrittenSmevForm final : public TXFMBase
{
public:
    WrittenSmevForm(xercesc::DOMDocument *document, const xercesc::DOMNode *start)
        : TXFMBase(document)
        , start_(start)
    {}

    // The writer starts from `start_`, chosen when the element was made; `newInput` is only kept
    // as the link to the chain before it. Until this call there is no writer and `readBytes`
    // returns 0.
    void setInput(TXFMBase *newInput) override
    {
        input = newInput;
        keepComments = false;
        writer_ = std::make_unique<SmevWriter>(start_);
    }

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return BYTE_STREAM; }

    nodeType getNodeType() const override { return DOM_NODE_DOCUMENT_NODE; }

    void activateComments() override {}

    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override
    {
        return writer_ ? static_cast<unsigned int>(
                   writer_->read(reinterpret_cast<char *>(toFill), maxToFill))
                       : 0;
    }

    xercesc::DOMDocument *getDocument() const override { return mp_expansionDoc; }

    xercesc::DOMNode *getFragmentNode() const override { return nullptr; }

    const XMLCh *getFragmentId() const override { return nullptr; }

private:
    // Borrowed from the input's tree, which must still exist when `setInput` passes the node on.
    const xercesc::DOMNode *const start_;
    std::unique_ptr<SmevWriter> writer_;
};

/// The node the chain's last element hands on to canonicalise: its document or its fragment;
/// none for bytes or a node-set.
const xercesc::DOMNode *nodeInput(const TXFMBase &last)
{
    // The output type is asked first because a byte element can still name a node type, as
    // `WrittenSmevForm` does.
    if (last.getOutputType() != TXFMBase::DOM_NODES) {
        return nullptr;
    }
    switch (last.getNodeType()) {
    case TXFMBase::DOM_NODE_DOCUMENT:
        return last.getDocument();
    case TXFMBase::DOM_NODE_DOCUMENT_FRAGMENT:
    case TXFMBase::DOM_NODE_DOCUMENT_NODE:
        return last.getFragmentNode();
    default:
        return nullptr;
    }
}

} // namespace

WrittenSmevTransform::WrittenSmevTransform(const XSECEnv *env, std::string inclusivePrefixes)
    : DSIGTransform(env)
    , inclusivePrefixes_(std::move(inclusivePrefixes))
{}

WrittenSmevTransform::~WrittenSmevTransform() = default;

void WrittenSmevTransform::appendTransformer(TXFMChain *input)
{
    const xercesc::DOMNode *start = nodeInput(*input->getLastTxfm());
    if (start != nullptr && SmevWriter::matchesReadForm(start)) {
        // The SMEV transform's element works on the environment's document.
        TXFMBase *written = nullptr;
        XSECnew(written, WrittenSmevForm(mp_env->getParentDocument(), start));
        input->appendTxfm(written);
        return;
    }
    // Canonicalisation goes first, since the SMEV transform takes its result; after bytes it also
    // puts a parser in front. Both objects are temporaries, so nothing they append may refer back
    // to them.
    WrittenCanonicalTransform(mp_env, inclusivePrefixes_).appendTransformer(input);
    DSIGTransformSMEV(mp_env).appendTransformer(input);
}

xercesc::DOMElement *WrittenSmevTransform::createBlankTransform(xercesc::DOMDocument *)
{
    return nullptr;
}

void WrittenSmevTransform::load() {}

} // namespace orvalen::plugin::xml::internal
