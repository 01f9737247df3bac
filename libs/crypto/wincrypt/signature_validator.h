#pragma once

#include "crypto/crypto_core/signature_factory.h"

namespace orvalen::plugin::wincrypt::binary {

/// Checks a CMS signature, attached or (with its content) detached: every signer against the
/// certificate the message carries and, when a certificate is named, that certificate must
/// be one of the signers. Never throws: a malformed or broken signature answers false.
class Validator final : public crypto::SignatureFactory::Validator
{
public:
    bool operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &signature,
                    std::istream *content) const override;
};

} // namespace orvalen::plugin::wincrypt::binary
