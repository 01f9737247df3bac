#pragma once

#include "crypto/crypto_core/signature_factory.h"

#include <string>

namespace orvalen::plugin::wincrypt::xmldsig {

/// Checks the XML signatures of a document, each through the GOST handlers of the CryptoAPI
/// provider of the certificate that signature names (the signer among its KeyInfo's X.509
/// certificates, in whatever order they stand, the named certificate when it is one of them;
/// or for a WS-Security header the token its reference names): the provider of the personal store's copy or of
/// the certificate's sign tool, else the installed provider the request names, else the
/// first installed provider that handles the key's algorithm (CryptoException 30034 when
/// none does). True when the document holds at least one signature, each one carries a
/// certificate and verifies, and (when a certificate is named) one of them was made with that
/// certificate.
/// A document that is not well-formed raises its XML error as a CryptoException (31006).
class Validator final : public crypto::SignatureFactory::Validator
{
public:
    /// `providerName`: the request's provider text (UTF-8), the last resort.
    explicit Validator(std::string providerName = {});

    bool operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &document,
                    std::istream *content) const override;

private:
    std::string providerName_;
};

} // namespace orvalen::plugin::wincrypt::xmldsig
