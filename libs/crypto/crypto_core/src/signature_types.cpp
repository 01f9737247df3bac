/*
 * Holds the signature type names accepted as lower-case text.
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

const std::set<std::string> signatureTypes{
    "xmldsig",
    "attached",
    "detached",
};

} // namespace orvalen::plugin::crypto
