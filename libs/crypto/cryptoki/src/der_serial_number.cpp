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
    std::vector<unsigned char> der{0x02};
    const std::size_t size = reversedSerial.size();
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
    der.insert(der.end(), reversedSerial.rbegin(), reversedSerial.rend());
    return der;
}

} // namespace orvalen::plugin::cryptoki
