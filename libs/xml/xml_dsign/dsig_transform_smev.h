#pragma once

#include <xsec/dsig/DSIGTransform.hpp>

namespace orvalen::plugin::xml {

/// The transform URI of the SMEV 3 normal form.
extern const wchar_t *const smevTransformUri;

/// The `ds:Transform` with the Algorithm "urn://smev-gov-ru/xmldsig/transform": it writes its
/// element and puts a `TXFMSMEV` into a reference's chain. XML-Security-C does not know the
/// URI, so signing adds it to a reference and verification re-attaches it.
class DSIGTransformSMEV final : public DSIGTransform
{
public:
    explicit DSIGTransformSMEV(const XSECEnv *env);
    ~DSIGTransformSMEV() override;

    DSIGTransformSMEV(const DSIGTransformSMEV &) = delete;
    DSIGTransformSMEV &operator=(const DSIGTransformSMEV &) = delete;

    void appendTransformer(TXFMChain *input) override;

    /// A childless `ds:Transform` (named with the environment's XMLDSig prefix) in the
    /// environment's document, for `DSIGReference::addTransform`. The argument is not used.
    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *parentDoc) override;

    /// The transform has no parameters to read.
    void load() override;

private:
    xercesc::DOMElement *element_ = nullptr;
};

} // namespace orvalen::plugin::xml
