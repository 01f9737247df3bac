#pragma once

#include "xml/xml_dsign/xsec_canon_smev.h"

#include <xsec/transformers/TXFMBase.hpp>

#include <memory>

namespace orvalen::plugin::xml {

/// The transform-chain element of the SMEV transform: the SMEV normal form of its input, as
/// UTF-8 bytes. Byte input is parsed into a private document first, and so is a node-set
/// (such as the enveloped-signature transform leaves), read as its inclusive canonical form
/// (C14N 1.0 without comments); DOM input (a document, or a fragment such as a referenced
/// element) is written from that document itself. Any other input is XSECException 9.
class TXFMSMEV final : public TXFMBase
{
public:
    explicit TXFMSMEV(xercesc::DOMDocument *document);
    ~TXFMSMEV() override;

    TXFMSMEV(const TXFMSMEV &) = delete;
    TXFMSMEV &operator=(const TXFMSMEV &) = delete;

    void setInput(TXFMBase *newInput) override;
    ioType getInputType() const override;
    ioType getOutputType() const override;
    nodeType getNodeType() const override;
    void activateComments() override;
    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override;
    xercesc::DOMDocument *getDocument() const override;
    xercesc::DOMNode *getFragmentNode() const override;
    const XMLCh *getFragmentId() const override;

private:
    std::shared_ptr<XSECCanonSMEV> canonicaliser_;
};

} // namespace orvalen::plugin::xml
