#include "crypto/cryptoki/der_serial_number.h"

#include "crypto/crypto_core/i_certificate.h"

namespace orvalen::plugin::cryptoki {

std::vector<unsigned char> derSerialNumber(crypto::ICertificate &certificate)
{
    const std::string serial = certificate.serialNumber();
    return derSerialNumber(serial);
}

std::vector<unsigned char> derSerialNumber(boost::string_view reversedSerial)
{
    // Canonical DER of the integer: no redundant leading zero bytes, and one zero byte before
    // a first byte with its high bit set (one certificate class keeps that sign byte, the
    // other drops it; both must give the bytes the token stores).
    std::vector<unsigned char> value(reversedSerial.rbegin(), reversedSerial.rend());
    std::size_t first = 0;
    while (first + 1 < value.size() && value[first] == 0 && value[first + 1] < 0x80) {
        ++first;
    }
    value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(first));
    if (value.empty() || value.front() >= 0x80) {
        value.insert(value.begin(), 0x00);
    }
    std::vector<unsigned char> der{0x02};
    const std::size_t size = value.size();
    if (size < 0x80) {
        der.push_back(static_cast<unsigned char>(size));
    } else {
        std::vector<unsigned char> length;
        for (std::size_t rest = size; rest != 0; rest >>= 8) {
            length.insert(length.begin(), static_cast<unsigned char>(rest & 0xFF));
        }
        der.push_back(static_cast<unsigned char>(0x80 | length.size()));
        der.insert(der.end(), length.begin(), length.end());
    }
    der.insert(der.end(), value.begin(), value.end());
    return der;
}

} // namespace orvalen::plugin::cryptoki
