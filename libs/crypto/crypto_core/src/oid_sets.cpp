#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

// GOST R 34.11-94, GOST R 34.11-2012 (256 bits), GOST R 34.11-2012 (512 bits).
const std::set<std::string> gostDigestOids{
    "1.2.643.2.2.9",
    "1.2.643.7.1.1.2.2",
    "1.2.643.7.1.1.2.3",
};

// GOST signature algorithms 2001, 2012-256, 2012-512.
const std::set<std::string> gostSignatureOids{
    "1.2.643.2.2.3",
    "1.2.643.7.1.1.3.2",
    "1.2.643.7.1.1.3.3",
};

// GOST public-key algorithms 2001, 2012-256, 2012-512.
const std::set<std::string> gostKeyOids{
    "1.2.643.2.2.19",
    "1.2.643.7.1.1.1.1",
    "1.2.643.7.1.1.1.2",
};

} // namespace orvalen::plugin::crypto
