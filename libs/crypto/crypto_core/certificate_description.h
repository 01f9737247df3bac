#pragma once

#include "crypto/crypto_core/forward.h"

#include <set>
#include <string>

namespace orvalen::plugin::crypto {

/// A certificate as flat texts, the form listings and signature replies carry.
struct CertificateDescription
{
    std::string raw;                ///< base64 of the DER bytes
    std::string version;            ///< "v1", "v2", "v3" or the number
    std::string serialNumber;       ///< upper-case hex, most significant octet first
    std::string signatureAlgorithm; ///< OID
    std::string friendlyName;
    std::string subject; ///< UTF-8, attributes joined by ";"
    std::string issuer;
    std::string notBefore; ///< seconds since 1970-01-01 UTC
    std::string notAfter;
    std::string keyUsage;         ///< key-usage names in name order, joined by ";"
    std::string enhancedKeyUsage; ///< OIDs in certificate order, joined by ";"
    std::string provider;
    std::string container;
    std::string privateKeyNotBefore;
    std::string privateKeyNotAfter;
    std::string hasPrivateKey; ///< "true" or "false"
    std::string thumbprint;    ///< upper-case hex
};

CertificateDescription describeCertificate(ICertificate &certificate);

/// Orders by serial number, issuer, then the last path component of the container
/// (compared as UTF-16 code units).
bool certificateDescriptionLess(const CertificateDescription &a, const CertificateDescription &b);

struct CertificateDescriptionLess
{
    bool operator()(const CertificateDescription &a, const CertificateDescription &b) const
    {
        return certificateDescriptionLess(a, b);
    }
};

/// Descriptions in listing order; two equal by that order are one.
using CertificateDescriptions = std::set<CertificateDescription, CertificateDescriptionLess>;

/// JSON: "raw", "version", "serialNumber", "signatureAlgorithm", "thumbprint",
/// "friendlyName", "subject", "issuer", "notBefore", "notAfter", "hasPrivateKey",
/// "keyUsage", "enhancedKeyUsage", "privateKeyNotBefore", "privateKeyNotAfter", "provider",
/// "container".
template <class Io>
void jsonIo(Io &io, CertificateDescription &description);

} // namespace orvalen::plugin::crypto
