/*
 * Decodes one DER certificate with OpenSSL and turns it into strings and UTC times ready for
 * display. CertificateFields::read parses the bytes once, then passes parts of the decoded object
 * to one helper per kind of value. The text helpers let OpenSSL print into a memory BIO and
 * collect the result through bioText. A failure inside a helper is not passed on, so read can
 * answer true with a field left empty.
 */
#include "cryptui/certificate_fields.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace orvalen::plugin::cryptui {

namespace {

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

QString bioText(BIO *bio)
{
    char *data = nullptr;
    // `data` points into the BIO's own buffer, so the text must be copied out before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QString::fromUtf8(data, static_cast<int>(size)) : QString();
}

// The name as `openssl x509 -subject -nameopt oneline,-esc_msb` prints it: one line, ", "
// between entries, special characters quoted, other characters as they are (UTF-8).
constexpr unsigned long nameFlags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;
QString nameText(const X509_NAME *name)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return {};
    }
    X509_NAME_print_ex(bio.get(), name, 0, nameFlags);
    return bioText(bio.get()).remove(QLatin1Char('\0'));
}

QDateTime timeValue(const ASN1_TIME *time)
{
    struct tm value = {};
    if (!time || ASN1_TIME_to_tm(time, &value) != 1) {
        return {};
    }
    // tm counts years from 1900 and months from 0: 15 December 2026 arrives as 126, 11, 15.
    return QDateTime(QDate(value.tm_year + 1900, value.tm_mon + 1, value.tm_mday),
                     QTime(value.tm_hour, value.tm_min, value.tm_sec),
                     Qt::UTC);
}

QString serialText(const ASN1_INTEGER *serial)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || i2a_ASN1_INTEGER(bio.get(), serial) <= 0) {
        return {};
    }
    return bioText(bio.get()).toUpper();
}

QString sha1Text(const X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &size) != 1) {
        return {};
    }
    QStringList pairs;
    for (unsigned int i = 0; i < size; ++i) {
        // Padded to two digits, so byte 10 becomes "0A"; the 20 bytes of SHA-1 give 59 characters
        // with the colons.
        pairs << QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return pairs.join(QLatin1Char(':'));
}

QString decodedText(X509 *certificate)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return {};
    }
    X509_print_ex(bio.get(), certificate, nameFlags, 0);
    return bioText(bio.get());
}

} // namespace

bool CertificateFields::read(std::string_view der, CertificateFields &fields)
{
    if (der.empty() || der.size() > 64 * 1024 * 1024) {
        return false;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    // d2i_X509 moves the pointer it is given past what it decoded, hence the separate `bytes`.
    Certificate certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!certificate) {
        return false;
    }
    // `fields` is written only from here on, so a refused input leaves the caller's structure as
    // it was.
    fields.subject = nameText(X509_get_subject_name(certificate.get()));
    fields.issuer = nameText(X509_get_issuer_name(certificate.get()));
    fields.serial = serialText(X509_get0_serialNumber(certificate.get()));
    fields.notBefore = timeValue(X509_get0_notBefore(certificate.get()));
    fields.notAfter = timeValue(X509_get0_notAfter(certificate.get()));
    fields.sha1 = sha1Text(certificate.get());
    fields.text = decodedText(certificate.get());
    return true;
}

} // namespace orvalen::plugin::cryptui
