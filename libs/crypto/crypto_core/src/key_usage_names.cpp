/*
 * Pairs key usage names with single-bit masks, so values can be ORed; decipheronly, 0x8000, needs
 * more than one byte.
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

const TwoWayTable keyUsageNames{
    {"digitalsignature", 0x80},
    {"nonrepudiation", 0x40},
    {"keyencipherment", 0x20},
    {"dataencipherment", 0x10},
    {"keyagreement", 0x08},
    {"keycertsign", 0x04},
    {"crlsign", 0x02},
    {"encipheronly", 0x01},
    {"decipheronly", 0x8000},
};

} // namespace orvalen::plugin::crypto
