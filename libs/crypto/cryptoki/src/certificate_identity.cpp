/*
 * Derives from a certificate the byte strings by which token objects are found and compared: DER
 * names and serial, a readable label, and an identity made of issuer followed by serial.
 * certificateObjectValues() works on a parsed ssl::Certificate, while the identity functions parse
 * the encoded bytes with OpenSSL directly. Both use the same DER helpers, so their results can be
 * compared byte for byte.
 */
#include "crypto/cryptoki/certificate_identity.h"

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/ssl/certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace orvalen::plugin::cryptoki {

namespace {

// Encodes in two passes: with a null output the encoder only returns the size, then it writes into
// a buffer of that size. A null item or a failed first pass gives an empty string.
template <class T, int (*encode)(const T *, unsigned char **)>
std::string der(const T *item)
{
    const int size = item ? encode(item, nullptr) : 0;
    if (size <= 0) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // The encoder moves this pointer past what it wrote, so it must be a separate variable.
    auto *out = reinterpret_cast<unsigned char *>(&bytes[0]);
    encode(item, &out);
    return bytes;
}

std::string nameDer(const X509_NAME *name)
{
    return der<X509_NAME, i2d_X509_NAME>(name);
}

std::string serialDer(const ASN1_INTEGER *serial)
{
    // Re-read through a number so that a serial stored with redundant zeros still gives its
    // canonical encoding.
    std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> number(ASN1_INTEGER_to_BN(serial, nullptr),
                                                       &BN_free);
    // A serial stored as the bytes 00 05 becomes the number 5 and is encoded as 02 01 05. If the
    // conversion fails, null goes on to der(), which returns an empty string.
    std::unique_ptr<ASN1_INTEGER, void (*)(ASN1_INTEGER *)> canonical(
        number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr, &ASN1_INTEGER_free);
    return der<ASN1_INTEGER, i2d_ASN1_INTEGER>(canonical.get());
}

std::string identity(const X509 *certificate)
{
    // DER values carry their own lengths, so the two parts need no separator.
    return nameDer(X509_get_issuer_name(certificate))
           + serialDer(X509_get0_serialNumber(certificate));
}

std::string label(X509_NAME *subject)
{
    // Starting at -1 finds the first common name; later ones are not considered.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        unsigned char *text = nullptr;
        const int size =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (size > 0) {
            std::string result(reinterpret_cast<const char *>(text),
                               static_cast<std::size_t>(size));
            OPENSSL_free(text);
            return result;
        }
        // Reached with an empty common name, whose buffer still has to be freed, or after a failed
        // conversion, when text is null and freeing does nothing.
        OPENSSL_free(text);
    }
    std::unique_ptr<BIO, void (*)(BIO *)> out(BIO_new(BIO_s_mem()), &BIO_free_all);
    // Without ASN1_STRFLGS_ESC_MSB, non-ASCII characters are printed as they are and not as
    // backslash escapes.
    X509_NAME_print_ex(out.get(), subject, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

CertificateObjectValues certificateObjectValues(const crypto::ICertificate &certificate)
{
    CertificateObjectValues values;
    values.value = const_cast<crypto::ICertificate &>(certificate).encoded();
    const ssl::Certificate parsed(values.value);
    // The pointer is not freed here and is used only while parsed is alive.
    X509 *x509 = parsed.x509();
    values.subject = nameDer(X509_get_subject_name(x509));
    values.issuer = nameDer(X509_get_issuer_name(x509));
    values.serial = serialDer(X509_get0_serialNumber(x509));
    values.label = label(X509_get_subject_name(x509));
    return values;
}

std::string certificateIdentity(const crypto::ICertificate &certificate)
{
    const std::string value = const_cast<crypto::ICertificate &>(certificate).encoded();
    return certificateIdentity(value);
}

std::string certificateIdentity(boost::string_view value) noexcept
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(value.data());
    std::unique_ptr<X509, void (*)(X509 *)> parsed(
        d2i_X509(nullptr, &bytes, static_cast<long>(value.size())), &X509_free);
    // Bytes that do not parse give an empty identity, which certificateObjects() takes as a sign
    // to compare issuers instead.
    return parsed ? identity(parsed.get()) : std::string();
}

} // namespace orvalen::plugin::cryptoki
