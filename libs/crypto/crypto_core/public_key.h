#pragma once

#include "crypto/crypto_core/i_public_key.h"

#include <string>

namespace orvalen::plugin::crypto {

/// A public key held as its three texts; made by the crypto factory.
class PublicKey final : public IPublicKey
{
public:
    PublicKey(std::string value, std::string algorithm, std::string parameters);

    const std::string &algorithm() override { return algorithm_; }

    const std::string &parameters() override { return parameters_; }

    const std::string &value() override { return value_; }

private:
    std::string value_;
    std::string algorithm_;
    std::string parameters_;
};

} // namespace orvalen::plugin::crypto
