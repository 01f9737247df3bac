#pragma once

#include "crypto/crypto_core/i_public_key.h"

#include <string>

namespace orvalen::plugin::ssl {

/// The subject public key of an OpenSSL certificate: its algorithm OID and key bytes.
class PublicKey final : public crypto::IPublicKey
{
public:
    PublicKey(std::string algorithm, std::string parameters, std::string value);

    const std::string &algorithm() override { return algorithm_; }

    const std::string &parameters() override { return parameters_; }

    const std::string &value() override { return value_; }

private:
    std::string algorithm_;
    std::string parameters_;
    std::string value_;
};

} // namespace orvalen::plugin::ssl
