/*
 * X.509 encodes a version as one less than its name.
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

const TwoWayTable x509Versions{
    {"v1", 0},
    {"v2", 1},
    {"v3", 2},
};

} // namespace orvalen::plugin::crypto
