/*
 * Reads an X.509 certificate through OpenSSL and hands out its parts as standard and Boost values.
 * Construction turns Base64, PEM or DER input into one owned handle, or takes a ready one, and
 * throws rather than keep a null handle, so the getters use it unchecked. The public key is built
 * on first use and kept; the other values are read from the handle again on each call. An absent
 * optional extension gives boost::none or an empty list instead of an exception, and OpenSSL's
 * error queue is cleared so that a later reader does not find a stale error.
 */
#include "crypto/ssl/certificate.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/public_key.h"
#include "crypto/ssl/tools.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/exception.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

namespace orvalen::plugin::ssl {

namespace {

using NameEntries = std::vector<std::pair<std::string, std::string>>;

void freeX509(::X509 *certificate)
{
    X509_free(certificate);
}

/// A name's attributes in encoding order: the key (OpenSSL's short name or the dotted OID,
/// then resolved through the vocabulary) and the value as UTF-8.
NameEntries nameEntries(const ::X509_NAME *name)
{
    NameEntries entries;
    if (name == nullptr) {
        return entries;
    }
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const ::X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ::ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        const char *shortName = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        // Holds 80 characters and the terminating zero; both branches below cut a longer key to
        // fit.
        std::array<char, 81> key{};
        if (shortName != nullptr) {
            std::snprintf(key.data(), key.size(), "%s", shortName);
        } else {
            OBJ_obj2txt(key.data(), static_cast<int>(key.size()), object, 1);
        }
        ::ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
        std::string value;
        unsigned char *utf8 = nullptr;
        // OpenSSL converts from the entry's own string type and allocates the buffer, so it is
        // freed here. If the conversion fails, the raw bytes are taken instead, and the value may
        // then not be UTF-8.
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length >= 0 && utf8 != nullptr) {
            value.assign(reinterpret_cast<const char *>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
        } else {
            ERR_clear_error();
            value.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                         static_cast<std::size_t>(ASN1_STRING_length(data)));
        }
        entries.emplace_back(crypto::CryptoVocabulary(key.data()), std::move(value));
    }
    return entries;
}

// Joins the entries in encoding order, so (CN, A) and (O, B) give "CN=A; O=B". The conversion to
// CP1251 comes last because the entries are UTF-8 until then.
std::string nameText(const ::X509_NAME *name)
{
    std::string text;
    for (const auto &entry : nameEntries(name)) {
        if (!text.empty()) {
            text += "; ";
        }
        text += entry.first;
        text += '=';
        text += entry.second;
    }
    return utf8ToCp1251(text);
}

// Works on a copy of the shared field table and fills only keys the table already has; other
// attributes are dropped. A field the name lacks keeps the table's value, and if an attribute
// repeats, the last one wins.
crypto::NameFields nameFields(const ::X509_NAME *name)
{
    crypto::NameFields fields = crypto::tools::nameFields;
    for (const auto &entry : nameEntries(name)) {
        const auto found = fields.find(utf8ToWide(crypto::CryptoVocabulary(entry.first)));
        if (found != fields.end()) {
            found->second = utf8ToWide(entry.second);
        }
    }
    return fields;
}

/// The content of a sign-tool extension: its value is a DER string (UTF8String in
/// practice), whose content is the answer.
boost::optional<std::wstring> signTool(const ::X509 *certificate, const char *oid)
{
    ::ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
    // The flag 1 above accepts only dotted OIDs, not names, so a null object means the text is no
    // valid OID.
    if (object == nullptr) {
        ERR_clear_error();
        return boost::none;
    }
    // Starting at -1 searches from the first extension; a negative result means there is none with
    // this OID.
    const int index = X509_get_ext_by_OBJ(certificate, object, -1);
    ASN1_OBJECT_free(object);
    if (index < 0) {
        return boost::none;
    }
    // These octets belong to the certificate and must not be freed, unlike the string decoded from
    // them below. Decoding advances its pointer, hence the separate variable.
    const ::ASN1_OCTET_STRING *octets = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
    const unsigned char *bytes = ASN1_STRING_get0_data(octets);
    ::ASN1_STRING *string =
        d2i_ASN1_PRINTABLE(nullptr, &bytes, static_cast<long>(ASN1_STRING_length(octets)));
    if (string == nullptr) {
        ERR_clear_error();
        return boost::none;
    }
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, string);
    // The UTF-8 text is a buffer of its own, so the decoded string can go before the result is
    // checked, which covers both exits.
    ASN1_STRING_free(string);
    if (length < 0 || utf8 == nullptr) {
        ERR_clear_error();
        return boost::none;
    }
    const std::string text(reinterpret_cast<const char *>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return utf8ToWide(text);
}

// Turns one end of a private key usage period into a time. Either end may be left out of the
// extension, in which case it is null here and gives boost::none.
boost::optional<boost::posix_time::ptime> periodBound(const ::ASN1_GENERALIZEDTIME *bound)
{
    if (bound == nullptr) {
        return boost::none;
    }
    // The text is copied by length, then read as year to second without separators, as in
    // 20240131120000 for noon on 31 January 2024.
    const std::string text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(bound)),
                           static_cast<std::size_t>(ASN1_STRING_length(bound)));
    return crypto::tools::parseTime(text, "%Y%m%d%H%M%S");
}

} // namespace

// Picks the decoder from the text itself: whatever is not recognised as Base64 or PEM is taken as
// DER.
Certificate::Certificate(boost::string_view text)
    : certificate_(makeByFormat(text, base64::isBase64OrPem(text) ? Base64 : Der))
{}

// Takes over a handle made elsewhere. The check keeps the rule that a constructed object has a
// certificate.
Certificate::Certificate(X509Ptr certificate)
    : certificate_(std::move(certificate))
{
    if (!certificate_) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30045));
    }
}

// Gives up only this object's share of the key; a caller that still holds the pointer from
// publicKey() keeps the key alive.
Certificate::~Certificate()
{
    publicKey_.reset();
}

// Empty text has its own error, 20006, checked before any decoding. Text that cannot be decoded,
// in either format, ends as 30045, and an unknown format as 20013.
Certificate::X509Ptr Certificate::makeByFormat(boost::string_view text, Format format)
{
    if (text.empty()) {
        BOOST_THROW_EXCEPTION(plugin::exception::ApplicationException(20006));
    }
    switch (format) {
    case Base64: {
        std::string der;
        try {
            der = base64::decode(base64::stripPem(text));
        } catch (const base64::DecodeError &) {
            // Text that is no base64 is no certificate either.
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30045));
        }
        return makeFromDer(der);
    }
    case Der:
        return makeFromDer(text);
    default:
        BOOST_THROW_EXCEPTION(plugin::exception::ApplicationException(20013));
    }
}

// Parses DER into a handle whose deleter frees the certificate with the last owner.
Certificate::X509Ptr Certificate::makeFromDer(boost::string_view der)
{
    ::X509 *certificate = nullptr;
    // d2i_X509 takes a long, which may be narrower than size_t. Longer input skips the parser,
    // leaves the pointer null and fails like any malformed certificate.
    if (der.size() <= static_cast<std::size_t>(LONG_MAX)) {
        auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
        certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    }
    if (certificate == nullptr) {
        ERR_clear_error();
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30045));
    }
    return X509Ptr(certificate, &freeX509);
}

// Builds the key once and returns the same object afterwards. If OpenSSL cannot give the key
// information, the object is still made and kept, with an empty algorithm and value, so callers
// get a non-null pointer.
boost::shared_ptr<crypto::IPublicKey> Certificate::publicKey()
{
    if (!publicKey_) {
        const ::X509_PUBKEY *info = X509_get_X509_PUBKEY(certificate_.get());
        ::ASN1_OBJECT *algorithm = nullptr;
        const unsigned char *key = nullptr;
        int length = 0;
        std::string algorithmText;
        std::string value;
        // The algorithm and key bytes point into the certificate, so they are copied and not
        // freed. The key bytes are the content of the bit string, without its tag and length.
        if (info != nullptr
            && X509_PUBKEY_get0_param(&algorithm, &key, &length, nullptr, info) == 1) {
            algorithmText = tools::oidText(algorithm);
            if (key != nullptr && length > 0) {
                value.assign(reinterpret_cast<const char *>(key), static_cast<std::size_t>(length));
            }
        }
        publicKey_ = boost::make_shared<PublicKey>(
            std::move(algorithmText), std::string(), std::move(value));
    }
    return publicKey_;
}

// The number is the encoded one, which counts from zero: a v3 certificate gives 2.
int Certificate::version()
{
    return static_cast<int>(X509_get_version(certificate_.get()));
}

// Returns the DER of the whole certificate, or an empty string on failure, which thumbprint()
// tests for. OpenSSL allocates the buffer because the pointer starts as null.
std::string Certificate::encoded()
{
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate_.get(), &der);
    if (length <= 0 || der == nullptr) {
        ERR_clear_error();
        return {};
    }
    std::string bytes(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string Certificate::issuer()
{
    return nameText(X509_get_issuer_name(certificate_.get()));
}

std::string Certificate::subject()
{
    return nameText(X509_get_subject_name(certificate_.get()));
}

// Returns raw bytes, not digits, in reverse order: OpenSSL stores the number with the highest byte
// first, so a serial of 01 02 03 comes back as 03 02 01.
std::string Certificate::serialNumber()
{
    const ::ASN1_INTEGER *serial = X509_get0_serialNumber(certificate_.get());
    if (serial == nullptr) {
        return {};
    }
    const auto *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(serial));
    std::string text(bytes, static_cast<std::size_t>(ASN1_STRING_length(serial)));
    return std::string(text.rbegin(), text.rend());
}

// Derived from the algorithm of the certificate's public key, not from the algorithm its issuer
// signed it with; signatureAlgorithm() gives the latter.
std::string Certificate::hashAlgorithm()
{
    return crypto::tools::hashAlgorithm(publicKey()->algorithm());
}

// Reads the identifier inside the signed part of the certificate, not the copy that stands next to
// the signature.
std::string Certificate::signatureAlgorithm()
{
    const ::X509_ALGOR *algorithm = X509_get0_tbs_sigalg(certificate_.get());
    if (algorithm == nullptr) {
        return {};
    }
    const ::ASN1_OBJECT *object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return tools::oidText(object);
}

crypto::NameFields Certificate::issuerFields()
{
    return nameFields(X509_get_issuer_name(certificate_.get()));
}

crypto::NameFields Certificate::subjectFields()
{
    return nameFields(X509_get_subject_name(certificate_.get()));
}

boost::posix_time::ptime Certificate::notBefore()
{
    const ::ASN1_TIME *time = X509_get0_notBefore(certificate_.get());
    return time == nullptr ? boost::posix_time::not_a_date_time : tools::toPtime(time);
}

boost::posix_time::ptime Certificate::notAfter()
{
    const ::ASN1_TIME *time = X509_get0_notAfter(certificate_.get());
    return time == nullptr ? boost::posix_time::not_a_date_time : tools::toPtime(time);
}

// Returns boost::none when the extension cannot be had or its bit string has no bytes, so a
// present value of 0 differs from a missing one.
boost::optional<std::uint16_t> Certificate::keyUsage()
{
    auto *usage = static_cast<::ASN1_BIT_STRING *>(
        X509_get_ext_d2i(certificate_.get(), NID_key_usage, nullptr, nullptr));
    if (usage == nullptr) {
        ERR_clear_error();
        return boost::none;
    }
    boost::optional<std::uint16_t> value;
    const int length = ASN1_STRING_length(usage);
    const unsigned char *bytes = ASN1_STRING_get0_data(usage);
    if (length >= 1) {
        // The first byte goes into the low half and the optional second into the high half: bytes
        // 06 80 give 0x8006. A one-byte string leaves the high half zero.
        value = static_cast<std::uint16_t>(bytes[0] | (length >= 2 ? bytes[1] << 8 : 0));
    }
    ASN1_BIT_STRING_free(usage);
    return value;
}

boost::optional<std::wstring> Certificate::subjectSignTool()
{
    return signTool(certificate_.get(), "1.2.643.100.111");
}

boost::optional<std::wstring> Certificate::issuerSignTool()
{
    return signTool(certificate_.get(), "1.2.643.100.112");
}

boost::optional<boost::posix_time::ptime> Certificate::privateKeyNotBefore()
{
    auto *period = static_cast<::PKEY_USAGE_PERIOD *>(
        X509_get_ext_d2i(certificate_.get(), NID_private_key_usage_period, nullptr, nullptr));
    if (period == nullptr) {
        ERR_clear_error();
        return boost::none;
    }
    // The bound points into the period, so it must be turned into a time before the period is
    // freed.
    const auto bound = periodBound(period->notBefore);
    PKEY_USAGE_PERIOD_free(period);
    return bound;
}

// The same reading as privateKeyNotBefore(), for the other end; the extension is decoded anew, so
// neither call depends on the other.
boost::optional<boost::posix_time::ptime> Certificate::privateKeyNotAfter()
{
    auto *period = static_cast<::PKEY_USAGE_PERIOD *>(
        X509_get_ext_d2i(certificate_.get(), NID_private_key_usage_period, nullptr, nullptr));
    if (period == nullptr) {
        ERR_clear_error();
        return boost::none;
    }
    const auto bound = periodBound(period->notAfter);
    PKEY_USAGE_PERIOD_free(period);
    return bound;
}

// Lists the OIDs in the order of the extension. An empty list also stands for an extension that is
// absent or cannot be decoded.
std::vector<std::string> Certificate::enhancedKeyUsage()
{
    std::vector<std::string> oids;
    auto *usages = static_cast<EXTENDED_KEY_USAGE *>(
        X509_get_ext_d2i(certificate_.get(), NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr) {
        ERR_clear_error();
        return oids;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        oids.push_back(tools::oidText(sk_ASN1_OBJECT_value(usages, i)));
    }
    EXTENDED_KEY_USAGE_free(usages);
    return oids;
}

// The SHA-1 of the full DER, signature included, as 20 raw bytes and not as hex text.
boost::optional<std::string> Certificate::thumbprint()
{
    const ::EVP_MD *sha1 = EVP_get_digestbyname("SHA1");
    const std::string der = encoded();
    // The digest is looked up by name and is null if it is not registered; an empty DER means
    // encoding failed, and hashing it would give a plausible but meaningless value.
    if (sha1 == nullptr || der.empty()) {
        return boost::none;
    }
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, sha1, nullptr) != 1
        || length == 0) {
        ERR_clear_error();
        return boost::none;
    }
    return std::string(reinterpret_cast<const char *>(digest.data()), length);
}

} // namespace orvalen::plugin::ssl
