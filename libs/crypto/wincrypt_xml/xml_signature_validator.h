#pragma once

#include "crypto/crypto_core/signature_factory.h"

#include <string>

namespace orvalen::plugin::wincrypt::xmldsig {

/// Checks the XML signatures of a document through the GOST handlers of a CryptoAPI
/// provider: the named certificate's, else that of the first signature's own certificate,
/// else the installed provider the request names (CryptoException 30034 when none is
/// found). True when the document holds at least one signature and each one carries a
/// certificate, verifies, and (when a certificate is named) was made with that certificate.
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
