#include "xml/xml_dsign/txfm_smev.h"

#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMParser.hpp>

namespace orvalen::plugin::xml {

TXFMSMEV::TXFMSMEV(xercesc::DOMDocument *document)
    : TXFMBase(document)
{}

TXFMSMEV::~TXFMSMEV() = default;

void TXFMSMEV::setInput(TXFMBase *newInput)
{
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
