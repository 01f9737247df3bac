#pragma once

#include <QDateTime>
#include <QString>

#include <string_view>

namespace orvalen::plugin::cryptui {

/// What the viewer shows of one certificate, read by OpenSSL from its DER bytes. Texts are
/// the certificate's own and are shown as plain text only.
struct CertificateFields
{
    /// One line, "CN = ..., O = ...", as `openssl x509 -subject -nameopt oneline,-esc_msb`
    /// prints it.
    QString subject;
    QString issuer;     ///< the same for the issuer
    QString serial;     ///< upper-case hex in the number's natural order
    QDateTime notBefore; ///< UTC
    QDateTime notAfter;  ///< UTC
    QString sha1;       ///< SHA-1 of the DER bytes, upper-case hex pairs joined by ":"
    QString text;       ///< the whole decoded certificate as `openssl x509 -text` prints it

    /// Reads `der`; false when the bytes are no certificate.
    static bool read(std::string_view der, CertificateFields &fields);
};

} // namespace orvalen::plugin::cryptui
