#include "xml/xml_dsign/txfm_smev.h"

#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMParser.hpp>

#include <memory>

namespace orvalen::plugin::xml {

namespace {

/// The inclusive canonical form (C14N 1.0, without comments) of the node-set its input
/// hands on, as octets: what a node-set becomes before a transform that reads octets.
class NodeSetOctets final : public TXFMBase
{
public:
    explicit NodeSetOctets(xercesc::DOMDocument *document)
        : TXFMBase(document)
    {}

    void setInput(TXFMBase *newInput) override
    {
        input = newInput;
        keepComments = false;
        canonicaliser_ = std::make_unique<XSECC14n20010315>(input->getDocument());
        canonicaliser_->setXPathMap(input->getXPathNodeList());
        canonicaliser_->setCommentsProcessing(false);
        canonicaliser_->setUseNamespaceStack(true);
    }

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return BYTE_STREAM; }

    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override
    {
        return canonicaliser_
                   ? static_cast<unsigned int>(canonicaliser_->outputBuffer(toFill, maxToFill))
                   : 0;
    }

    xercesc::DOMDocument *getDocument() const override { return nullptr; }

    xercesc::DOMNode *getFragmentNode() const override { return nullptr; }

    const XMLCh *getFragmentId() const override { return nullptr; }

private:
    std::unique_ptr<XSECC14n20010315> canonicaliser_;
};

} // namespace

TXFMSMEV::TXFMSMEV(xercesc::DOMDocument *document)
    : TXFMBase(document)
{}

TXFMSMEV::~TXFMSMEV() = default;

void TXFMSMEV::setInput(TXFMBase *newInput)
{
    // A node-set (what the enveloped-signature transform leaves) is read as its canonical
    // octets, and those are parsed like any other byte input.
    if (newInput->getOutputType() == DOM_NODES
        && newInput->getNodeType() == DOM_NODE_XPATH_NODESET) {
        auto octets = std::make_unique<NodeSetOctets>(mp_expansionDoc);
        try {
            octets->setInput(newInput);
        } catch (...) {
            input = newInput;
            throw;
        }
        newInput = octets.release();
    }
    if (newInput->getOutputType() == BYTE_STREAM) {
        auto *parser = new TXFMParser(mp_expansionDoc);
        try {
            parser->setInput(newInput);
        } catch (...) {
            // The chain deletes what this element holds as input: the given one, not the
            // half-made parser.
            delete parser;
            input = newInput;
            throw;
        }
        newInput = parser;
    }
    input = newInput;
    keepComments = false;

    switch (input->getNodeType()) {
    case DOM_NODE_DOCUMENT:
        canonicaliser_ = std::make_shared<XSECCanonSMEV>(input->getDocument());
        break;
    case DOM_NODE_DOCUMENT_FRAGMENT:
    case DOM_NODE_DOCUMENT_NODE:
        canonicaliser_ =
            std::make_shared<XSECCanonSMEV>(input->getDocument(), input->getFragmentNode());
        break;
    default:
        throw XSECException(static_cast<XSECException::XSECExceptionType>(9));
    }
}

TXFMBase::ioType TXFMSMEV::getInputType() const
{
    return BYTE_STREAM;
}

TXFMBase::ioType TXFMSMEV::getOutputType() const
{
    return BYTE_STREAM;
}

TXFMBase::nodeType TXFMSMEV::getNodeType() const
{
    return DOM_NODE_DOCUMENT_NODE;
}

void TXFMSMEV::activateComments()
{
    // Comments are never part of the SMEV normal form.
}

unsigned int TXFMSMEV::readBytes(XMLByte *const toFill, const unsigned int maxToFill)
{
    return canonicaliser_
               ? static_cast<unsigned int>(canonicaliser_->outputBuffer(toFill, maxToFill))
               : 0;
}

xercesc::DOMDocument *TXFMSMEV::getDocument() const
{
    return mp_expansionDoc;
}

xercesc::DOMNode *TXFMSMEV::getFragmentNode() const
{
    return nullptr;
}

const XMLCh *TXFMSMEV::getFragmentId() const
{
    return nullptr;
}

} // namespace orvalen::plugin::xml
