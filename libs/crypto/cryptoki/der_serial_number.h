#pragma once

#include <boost/utility/string_view.hpp>

#include <vector>

namespace orvalen::plugin::crypto {
class ICertificate;
} // namespace orvalen::plugin::crypto

namespace orvalen::plugin::cryptoki {

/// The value of a certificate object's `CKA_SERIAL_NUMBER` on a token: the DER INTEGER of the
/// certificate's serial number (tag 0x02, the length, the octets most significant first). The
/// octets are taken as they are; no leading zero is added or removed.
std::vector<unsigned char> derSerialNumber(crypto::ICertificate &certificate);

/// The same from serial octets held least significant first. Serial numbers of 128 octets or
/// more get the long DER length form.
std::vector<unsigned char> derSerialNumber(boost::string_view reversedSerial);

} // namespace orvalen::plugin::cryptoki
