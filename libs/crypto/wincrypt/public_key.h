#pragma once

#include "crypto/crypto_core/i_public_key.h"
#include "wincrypt/wincrypt_types.h"

#include <string>

namespace orvalen::plugin::wincrypt {

/// A copy of a CryptoAPI public key information: the algorithm OID, the DER of the
/// algorithm parameters and the key bits (without the unused-bits octet).
class PublicKey final : public crypto::IPublicKey
{
public:
    /// Copies what `info` holds; a null pointer gives three empty fields.
    explicit PublicKey(const CERT_PUBLIC_KEY_INFO *info);

    const std::string &algorithm() override { return algorithm_; }

    const std::string &parameters() override { return parameters_; }

    const std::string &value() override { return value_; }

private:
    std::string algorithm_;
    std::string parameters_;
    std::string value_;
};

} // namespace orvalen::plugin::wincrypt
