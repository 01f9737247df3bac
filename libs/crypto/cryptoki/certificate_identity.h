#pragma once

#include <boost/utility/string_view.hpp>

#include <string>

namespace orvalen::plugin::crypto {
class ICertificate;
} // namespace orvalen::plugin::crypto

namespace orvalen::plugin::cryptoki {

/// What a certificate object on a token carries of its certificate, as bytes.
struct CertificateObjectValues
{
    std::string value;   ///< `CKA_VALUE`: the DER of the certificate
    std::string subject; ///< `CKA_SUBJECT`: the DER of the subject name
    std::string issuer;  ///< `CKA_ISSUER`: the DER of the issuer name
    std::string serial;  ///< `CKA_SERIAL_NUMBER`: the DER INTEGER of the serial number
    std::string label;   ///< `CKA_LABEL`: the subject's common name, else its one-line form
};

/// The values of a certificate of either class; bytes that are no certificate raise the
/// OpenSSL layer's exception.
CertificateObjectValues certificateObjectValues(const crypto::ICertificate &certificate);

/// Issuer name and serial number as canonical DER, joined: two certificates with equal
/// identities are the same certificate, whichever class read them (one keeps a serial's sign
/// byte, the other drops it).
std::string certificateIdentity(const crypto::ICertificate &certificate);

/// The same from DER bytes; empty when they are no certificate.
std::string certificateIdentity(boost::string_view der) noexcept;

} // namespace orvalen::plugin::cryptoki
