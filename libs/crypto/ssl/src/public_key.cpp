/*
 * Stores the three texts of a public key, moved in without checks or decoding.
 */
#include "crypto/ssl/public_key.h"

namespace orvalen::plugin::ssl {

PublicKey::PublicKey(std::string algorithm, std::string parameters, std::string value)
    : algorithm_(std::move(algorithm))
    , parameters_(std::move(parameters))
    , value_(std::move(value))
{}

} // namespace orvalen::plugin::ssl
