/*
 * Lists provider names in a std::set, which iterates in byte order, not in the order written here.
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

const std::set<std::string> preferredCspNames{
    "Tessarin GOST 2012/512 Cryptographic Service Provider",
    "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
    "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider",
};

} // namespace orvalen::plugin::crypto
