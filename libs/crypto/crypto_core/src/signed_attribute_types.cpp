#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

// ASN.1 universal tags of the value types.
const TwoWayTable signedAttributeTypes{
    {"utf8string", 12},
    {"octetstring", 4},
    {"integer", 2},
    {"utctime", 23},
    {"generalizedtime", 24},
};

} // namespace orvalen::plugin::crypto
