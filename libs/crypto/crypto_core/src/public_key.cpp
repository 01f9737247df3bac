/*
 * Builds a key record from three strings taken by value and moved into its members.
 */
#include "crypto/crypto_core/public_key.h"

namespace orvalen::plugin::crypto {

PublicKey::PublicKey(std::string value, std::string algorithm, std::string parameters)
    : value_(std::move(value))
    , algorithm_(std::move(algorithm))
    , parameters_(std::move(parameters))
{}

} // namespace orvalen::plugin::crypto
