#include "written_canonical_transform.h"

#include "canonical_writer.h"
#include "written_smev_transform.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/dsig_transform_smev.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGTransformC14n.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMC14n.hpp>
#include <xsec/transformers/TXFMChain.hpp>
#include <xsec/transformers/TXFMParser.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace orvalen::plugin::xml::internal {

namespace {

const char16_t exclusiveUri[] = u"http://www.w3.org/2001/10/xml-exc-c14n#";

/// The canonical bytes of the chain's nodes: written by the project's writer, or read from
/// the library's canonicalisation where the writer does not give the library's bytes.
class WrittenForm final : public TXFMBase
{
public:
    WrittenForm(xercesc::DOMDocument *document, std::string inclusivePrefixes)
        : TXFMBase(document)
        , inclusivePrefixes_(std::move(inclusivePrefixes))
    {}

    void setInput(TXFMBase *newInput) override
    {
        input = newInput;
        keepComments = false;
        const xercesc::DOMNode *start = nullptr;
        if (newInput->getOutputType() == DOM_NODES) {
            switch (newInput->getNodeType()) {
            case DOM_NODE_DOCUMENT:
                start = newInput->getDocument();
                break;
            case DOM_NODE_DOCUMENT_FRAGMENT:
            case DOM_NODE_DOCUMENT_NODE:
                start = newInput->getFragmentNode();
                break;
            default:
                break;
            }
        }
        // Without comments whatever the input kept (a same-document XPointer keeps them): the
        // library's transform of this algorithm leaves them out unless told otherwise.
        const CanonicalWriter::Options options{true, false, inclusivePrefixes_};
        if (start != nullptr
            && (start->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE
                || start->getNodeType() == xercesc::DOMNode::ELEMENT_NODE)
            && CanonicalWriter::matchesLibrary(start, options)) {
            writer_ = std::make_unique<CanonicalWriter>(start, options);
            return;
        }
        library_ = std::make_unique<TXFMC14n>(mp_expansionDoc);
        if (inclusivePrefixes_.empty()) {
            library_->setExclusive();
        } else {
            safeBuffer list;
            list.sbStrcpyIn(inclusivePrefixes_.c_str());
            library_->setExclusive(list);
        }
        library_->setInput(newInput);
    }

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return BYTE_STREAM; }

    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override
    {
        if (writer_) {
            return static_cast<unsigned int>(
                writer_->read(reinterpret_cast<char *>(toFill), maxToFill));
        }
        return library_ ? library_->readBytes(toFill, maxToFill) : 0;
    }

    xercesc::DOMDocument *getDocument() const override { return nullptr; }

    xercesc::DOMNode *getFragmentNode() const override { return nullptr; }

    const XMLCh *getFragmentId() const override { return nullptr; }

private:
    std::string inclusivePrefixes_;
    std::unique_ptr<CanonicalWriter> writer_;
    // Reads the chain's input too; the chain, not this transform, owns that input.
    std::unique_ptr<TXFMC14n> library_;
};

} // namespace

WrittenCanonicalTransform::WrittenCanonicalTransform(const XSECEnv *env,
                                                     std::string inclusivePrefixes)
    : DSIGTransform(env)
    , inclusivePrefixes_(std::move(inclusivePrefixes))
{}

WrittenCanonicalTransform::~WrittenCanonicalTransform() = default;

void WrittenCanonicalTransform::appendTransformer(TXFMChain *input)
{
    if (input->getLastTxfm()->getOutputType() == TXFMBase::BYTE_STREAM) {
        TXFMBase *parser = nullptr;
        XSECnew(parser, TXFMParser(mp_env->getParentDocument()));
        input->appendTxfm(parser);
    }
    TXFMBase *written = nullptr;
    XSECnew(written, WrittenForm(input->getLastTxfm()->getDocument(), inclusivePrefixes_));
    input->appendTxfm(written);
}

xercesc::DOMElement *WrittenCanonicalTransform::createBlankTransform(xercesc::DOMDocument *)
{
    return nullptr;
}

void WrittenCanonicalTransform::load() {}

void useWrittenCanonicalForms(DSIGTransformList &transforms, const XSECEnv *env)
{
    // What each transform becomes: an exclusive form with its prefix list, or (none) SMEV.
    std::vector<std::optional<std::string>> kinds;
    bool canonical = false;
    for (DSIGTransformList::size_type i = 0; i < transforms.getSize(); ++i) {
        DSIGTransform *item = transforms.item(i);
        const auto *c14n = dynamic_cast<const DSIGTransformC14n *>(item);
        if (c14n != nullptr
            && xercesc::XMLString::equals(c14n->getCanonicalizationMethod(), exclusiveUri)) {
            const XMLCh *prefixes = c14n->getPrefixList();
            const std::string list = prefixes != nullptr ? xmlToUtf8(prefixes) : std::string();
            // A list is read alike by both where it is printable ASCII parted by spaces.
            if (std::any_of(list.begin(), list.end(), [](char c) { return c < ' ' || c > '~'; })) {
                return;
            }
            kinds.emplace_back(list);
            canonical = true;
        } else if (dynamic_cast<const DSIGTransformSMEV *>(item) != nullptr) {
            kinds.emplace_back();
        } else {
            return;
        }
    }
    if (!canonical) {
        return;
    }
    while (transforms.getSize() != 0) {
        transforms.removeTransform(transforms.getSize() - 1);
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto &kind = kinds[i];
        if (kind && i + 1 < kinds.size() && !kinds[i + 1]) {
            // The SMEV form of the canonical form, made without writing and parsing it.
            transforms.addTransform(new WrittenSmevTransform(env, *kind));
            ++i;
        } else if (kind) {
            transforms.addTransform(new WrittenCanonicalTransform(env, *kind));
        } else {
            // Its chain element works on the environment's document; its element stays.
            transforms.addTransform(new DSIGTransformSMEV(env));
        }
    }
}

} // namespace orvalen::plugin::xml::internal
