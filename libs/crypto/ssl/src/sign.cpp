/*
 * Signs a document stream as CMS, attached or detached, together with the caller's signed
 * attributes. sign first refuses unusable attributes, then opens a streaming CMS structure, passes
 * the document through it piece by piece, adds the attributes converted by toAsnType, and finally
 * completes the signature and encodes it. The attributes have to be added before CMS_dataFinal,
 * because the signature covers them. A signing time is supplied when the caller gives none.
 */
#include "crypto/ssl/sign.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "shared/stop_request.h"

#include <boost/algorithm/hex.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/cms.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace orvalen::plugin::ssl {

namespace {

constexpr const char *kSigningTime = "1.2.840.113549.1.9.5";
constexpr const char *kTimeFormat = "%Y-%m-%dT%H:%M:%SZ";
constexpr std::size_t kPiece = 64 * 1024;

// The attributes the signature writes itself: content type, message digest, the signing
// certificate (v1 and v2) and the time-stamp token.
const std::set<std::string> reservedOids{"1.2.840.113549.1.9.3",
                                         "1.2.840.113549.1.9.4",
                                         "1.2.840.113549.1.9.16.2.12",
                                         "1.2.840.113549.1.9.16.2.47",
                                         "1.2.840.113549.1.9.16.2.14"};

void checkAttributes(const std::vector<crypto::SignedAttribute> &attributes)
{
    std::set<std::string> seen;
    for (const auto &attribute : attributes) {
        // An attribute from the reserved set raises 30049, since the signature would otherwise
        // carry it twice or with a foreign value.
        if (reservedOids.count(attribute.oid) != 0) {
            BOOST_THROW_EXCEPTION(
                crypto::attachMessage(crypto::exception::CryptoException(30049), attribute.oid));
        }
        // insert reports false for an OID already seen, so a repeated attribute raises 30051.
        if (!seen.insert(attribute.oid).second) {
            BOOST_THROW_EXCEPTION(
                crypto::attachMessage(crypto::exception::CryptoException(30051), attribute.oid));
        }
    }
}

// Works on its own copy of the list. A signing time given by the caller is kept as it is.
std::vector<crypto::SignedAttribute>
ensureSigningTime(std::vector<crypto::SignedAttribute> attributes)
{
    for (const auto &attribute : attributes) {
        if (attribute.oid == kSigningTime) {
            return attributes;
        }
    }
    const auto now = boost::posix_time::second_clock::universal_time();
    // Whole seconds in UTC, so the text has no fraction and fits kTimeFormat when attributeTime
    // parses it again.
    const std::string text = boost::posix_time::to_iso_extended_string(now) + 'Z';
    attributes.push_back({kSigningTime, V_ASN1_UTCTIME, text});
    return attributes;
}

/// The time text of an attribute: seconds since 1970 or the ISO form.
boost::posix_time::ptime attributeTime(const std::string &value)
{
    // A plain number counts seconds from the epoch: "86400" is midnight one day after it.
    if (crypto::tools::isNumber(value)) {
        return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))
               + boost::posix_time::seconds(std::stoll(value));
    }
    return crypto::tools::parseTime(value, kTimeFormat);
}

::ASN1_TYPE *wrap(int type, void *value)
{
    ::ASN1_TYPE *wrapped = ASN1_TYPE_new();
    // wrap owns value from the moment it is called, so it frees it when no wrapper can be made.
    // ASN1_STRING_free fits integers too, as OpenSSL uses the same structure for them.
    if (wrapped == nullptr) {
        ASN1_STRING_free(static_cast<::ASN1_STRING *>(value));
        BOOST_THROW_EXCEPTION(exception::withLastError(50019));
    }
    // Stores the pointer without copying, so freeing the wrapper frees the value as well.
    ASN1_TYPE_set(wrapped, type, value);
    return wrapped;
}

::ASN1_STRING *newString(int type, const std::string &bytes)
{
    ::ASN1_STRING *string = ASN1_STRING_type_new(type);
    if (string == nullptr
        || ASN1_STRING_set(string, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Also reached with a null string, which the free function accepts.
        ASN1_STRING_free(string);
        BOOST_THROW_EXCEPTION(exception::withLastError(50019));
    }
    return string;
}

} // namespace

::ASN1_TYPE *toAsnType(const crypto::SignedAttribute &attribute)
{
    // Each case returns a new ASN1_TYPE that the caller must free, or throws.
    switch (attribute.type) {
    case V_ASN1_INTEGER: {
        // Parsed before anything is allocated, because stoll throws on text that is no number or
        // does not fit.
        const long long number = std::stoll(attribute.value);
        ::ASN1_INTEGER *integer = ASN1_INTEGER_new();
        if (integer == nullptr || ASN1_INTEGER_set_int64(integer, number) != 1) {
            ASN1_INTEGER_free(integer);
            BOOST_THROW_EXCEPTION(exception::withLastError(50019));
        }
        return wrap(V_ASN1_INTEGER, integer);
    }
    case V_ASN1_OCTET_STRING:
        // The value is hex text: "0AFF" becomes the two bytes 0A and FF. unhex throws on other
        // characters or an odd length.
        return wrap(V_ASN1_OCTET_STRING,
                    newString(V_ASN1_OCTET_STRING, boost::algorithm::unhex(attribute.value)));
    case V_ASN1_UTF8STRING:
        return wrap(V_ASN1_UTF8STRING, newString(V_ASN1_UTF8STRING, attribute.value));
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME: {
        const auto time = attributeTime(attribute.value);
        // A time that could not be read as a date is special, and so are the infinities; none has
        // calendar fields to format.
        if (time.is_special()) {
            BOOST_THROW_EXCEPTION(
                crypto::attachMessage(crypto::exception::CryptoException(30048), attribute.value));
        }
        const auto day = time.date();
        const auto clock = time.time_of_day();
        const int year = static_cast<int>(day.year());
        // UTCTime holds only the years 1950 to 2049; other years need GeneralizedTime.
        const bool utc = attribute.type == V_ASN1_UTCTIME && year >= 1950 && year <= 2049;
        std::array<char, 64> text{};
        // UTCTime takes two year digits, GeneralizedTime four: 2031 is written as "31" in the
        // first and 2050 as "2050" in the second.
        std::snprintf(text.data(),
                      text.size(),
                      utc ? "%02d%02d%02d%02d%02d%02dZ" : "%04d%02d%02d%02d%02d%02dZ",
                      utc ? year % 100 : year,
                      static_cast<int>(day.month()),
                      static_cast<int>(day.day()),
                      static_cast<int>(clock.hours()),
                      static_cast<int>(clock.minutes()),
                      static_cast<int>(clock.seconds()));
        // The type follows the form really written, so a UTCTime attribute for 2050 comes out as
        // GeneralizedTime. A requested GeneralizedTime is kept for every year.
        const int type = utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
        ::ASN1_STRING *value = ASN1_STRING_type_new(type);
        const int set = value == nullptr ? 0
                        : utc            ? ASN1_UTCTIME_set_string(value, text.data())
                                         : ASN1_GENERALIZEDTIME_set_string(value, text.data());
        if (set != 1) {
            ASN1_STRING_free(value);
            BOOST_THROW_EXCEPTION(exception::withLastError(50019));
        }
        return wrap(type, value);
    }
    default:
        BOOST_THROW_EXCEPTION(exception::withLastError(50019));
    }
}

std::unique_ptr<std::stringstream> sign(std::istream &data,
                                        ::EVP_PKEY *key,
                                        ::X509 *certificate,
                                        Signature signature,
                                        const std::vector<crypto::SignedAttribute> &attributes)
{
    // Done before the stream is read, so a bad attribute fails without consuming the document.
    checkAttributes(attributes);
    // CMS_STREAM keeps the structure open after CMS_sign, so data and attributes can still follow.
    // CMS_DETACHED leaves the document out of the result, and CMS_NOSMIMECAP leaves out the S/MIME
    // capabilities attribute.
    const unsigned int flags = signature == Attached ? (CMS_STREAM | CMS_NOSMIMECAP | CMS_BINARY)
                                                     : (CMS_STREAM | CMS_NOSMIMECAP | CMS_DETACHED);
    CMS_ContentInfo cms(CMS_sign(certificate, key, nullptr, nullptr, flags));
    if (cms.handle == nullptr) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50045));
    }
    // Returns a BIO chain that digests what is written to it. It must live until CMS_dataFinal,
    // and being declared after cms it is freed before it.
    BIO stream(CMS_dataInit(cms.handle, nullptr));
    if (stream.handle == nullptr) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50045));
    }
    BIO output(BIO_new(BIO_s_mem()));
    if (output.handle == nullptr) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50045));
    }

    std::array<char, kPiece> piece{};
    while (data.good()) {
        // Runs before each piece, so a stop request is looked at once per 64 KiB at most.
        stopIfRequested();
        data.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto count = static_cast<int>(data.gcount());
        // The last read is usually short and sets the end flag, yet its bytes still count: 100000
        // bytes arrive as 65536 and then 34464. A document that is an exact multiple of the piece
        // ends with an empty read, which is skipped.
        if (count > 0 && BIO_write(stream.handle, piece.data(), count) != count) {
            BOOST_THROW_EXCEPTION(exception::SslException(50046));
        }
    }
    // A failed read is no end of the document: never sign what was read so far.
    if (data.bad()) {
        BOOST_THROW_EXCEPTION(exception::SslException(50046));
    }

    for (const auto &attribute : ensureSigningTime(attributes)) {
        ::ASN1_TYPE *value = toAsnType(attribute);
        bool added = false;
        // value is a raw pointer, so it has to be freed by hand on the throwing path too.
        try {
            added = addSignedAttributeToCmsContentInfo(cms.handle, attribute.oid, value);
        } catch (...) {
            ASN1_TYPE_free(value);
            throw;
        }
        ASN1_TYPE_free(value);
        if (!added) {
            BOOST_THROW_EXCEPTION(exception::withLastError(50019));
        }
    }

    // Takes the digest from the chain and signs, so neither data nor signed attributes may be
    // added after it.
    if (CMS_dataFinal(cms.handle, stream.handle) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50046));
    }
    // The content has already gone through the chain, so no input BIO is given and the finished
    // structure is written without streaming.
    if (i2d_CMS_bio_stream(output.handle, cms.handle, nullptr, 0) < 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50044));
    }
    auto result = std::make_unique<std::stringstream>();
    char *bytes = nullptr;
    // bytes points into the memory of output, so the result is copied out before that handle is
    // released.
    const long size = BIO_get_mem_data(output.handle, &bytes);
    if (size > 0 && bytes != nullptr) {
        result->write(bytes, size);
    }
    return result;
}

} // namespace orvalen::plugin::ssl
