/*
 * Builds a signed PKCS #10 request and returns its Base64 text without the PEM markers. createCsr
 * runs the steps in a fixed order: the subject and the attributes go in first, then the public
 * key, and the signature last, since it covers all of them. The subject comes from a
 * "key=value;..." text whose keys become OIDs and whose values are converted from CP1251 to UTF-8.
 * Failures in OpenSSL are raised as exceptions, while missing parameters only log a warning and
 * give an empty string.
 */
#include "crypto/ssl/csr.h"

#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "csr_tools.h"
#include "shared/encoding.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

// The request builder: the subject, the parts in their order, the signature and the PEM text.
namespace orvalen::plugin::ssl {

namespace {

using exception::SslException;
using impl::Owned;
using impl::refused;
using impl::refusedWithout;

/// The ASN.1 string type of a subject entry by its OID; UTF8String for any other.
const std::map<std::string, int> subjectStringTypes{
    {"1.2.643.100.1", V_ASN1_UTF8STRING},
    {"1.2.643.100.3", V_ASN1_UTF8STRING},
    {"1.2.643.3.131.1.1", V_ASN1_UTF8STRING},
    {"1.2.643.100.4", V_ASN1_NUMERICSTRING},
    {"1.2.840.113549.1.9.1", V_ASN1_UTF8STRING},
    {"2.5.4.6", V_ASN1_UTF8STRING},
};

/// The entries of a "key=value;..." text, split at the first "=", empty keys left out.
std::vector<std::pair<std::string, std::string>> subjectEntries(const std::string &subject)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::string::size_type start = 0;
    // The bound includes the size itself so that an empty last piece still ends the loop cleanly;
    // its empty key is then dropped. For example, "CN=A;O=B=C;" gives (CN, A) and (O, B=C).
    while (start <= subject.size()) {
        std::string::size_type end = subject.find(';', start);
        if (end == std::string::npos) {
            end = subject.size();
        }
        const std::string entry = subject.substr(start, end - start);
        const std::string::size_type equals = entry.find('=');
        // Without "=" the position is npos, so the whole piece becomes the key and the value is
        // empty. Spaces are not trimmed from either.
        std::string key = entry.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        if (!key.empty()) {
            entries.emplace_back(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return entries;
}

// Allows digits and the space, the full alphabet of an ASN.1 NumericString. Empty text passes.
bool isNumericString(const std::string &text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' '; });
}

/// The digest a request signed with the key takes: GOST R 34.11-2012 of the key's size.
const ::EVP_MD *requestDigest(::EVP_PKEY *key)
{
    // Every key that is not a 512-bit GOST one takes the 256-bit digest. The lookup gives null
    // when the digest is not registered with OpenSSL, which createCsr checks before signing.
    const int digest = EVP_PKEY_get_base_id(key) == NID_id_GostR3410_2012_512
                           ? NID_id_GostR3411_2012_512
                           : NID_id_GostR3411_2012_256;
    return EVP_get_digestbyname(OBJ_nid2sn(digest));
}

/// Removes the first occurrence of the marker.
void eraseFirst(std::string &text, const std::string &marker)
{
    const std::string::size_type at = text.find(marker);
    if (at != std::string::npos) {
        text.erase(at, marker.size());
    }
}

/// Removes the last occurrence of the marker.
void eraseLast(std::string &text, const std::string &marker)
{
    const std::string::size_type at = text.rfind(marker);
    if (at != std::string::npos) {
        text.erase(at, marker.size());
    }
}

} // namespace

// Writes into the name the request itself owns, so nothing has to be set back afterwards. Entries
// keep the order of the text.
void appendSubject(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    ::X509_NAME *name = X509_REQ_get_subject_name(request);
    for (const auto &[key, value] : subjectEntries(params->subject)) {
        const std::string oid = crypto::CryptoVocabulary(key);
        const auto type = subjectStringTypes.find(oid);
        const int stringType = type != subjectStringTypes.end() ? type->second : V_ASN1_UTF8STRING;
        const std::string text = cp1251ToUtf8(value);
        // OpenSSL stores the bytes under the given type without checking them against it, so the
        // alphabet has to be checked here.
        if (stringType == V_ASN1_NUMERICSTRING && !isNumericString(text)) {
            refusedWithout(key + ": not a number");
        }
        // With the flag 0, names OpenSSL knows are accepted as well as dotted OIDs, so a key the
        // vocabulary left as a name can still work.
        Owned<::ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(oid.c_str(), 0));
        if (!object) {
            refused(key);
        }
        // The -1 appends at the end, and the 0 puts the entry in a relative name of its own
        // instead of joining it to the previous one.
        if (X509_NAME_add_entry_by_OBJ(name,
                                       object.get(),
                                       stringType,
                                       reinterpret_cast<const unsigned char *>(text.data()),
                                       static_cast<int>(text.size()),
                                       -1,
                                       0)
            != 1) {
            refused(key);
        }
    }
}

// Adds everything that must be in place before signing. The OS version, client and provider steps
// add nothing unless their OID was asked for.
void appendAll(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    appendSubject(request, params);
    appendOsVersion(request, params);
    appendClientInfo(request, params);
    appendCspInfo(request, params);
    appendKeysValidity(request, params);
    appendExtensions(request, params);
}

std::string createCsr(::EVP_PKEY *key, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    if (!params) {
        BOOST_LOG_TRIVIAL(warning) << "ssl: csr: ";
        return {};
    }
    // Drops errors left by earlier calls on this thread, so that a failure below is not reported
    // with an unrelated cause.
    ERR_clear_error();
    if (key == nullptr) {
        BOOST_THROW_EXCEPTION(exception::attachModule(SslException(50017), "no key"));
    }
    // Unqualified X509_REQ and BIO are wrapper types with a handle here; OpenSSL's own types are
    // written with a leading "::".
    X509_REQ request;
    if (request.handle == nullptr) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50018));
    }
    appendAll(request.handle, params);
    if (X509_REQ_set_pubkey(request.handle, key) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50016));
    }
    const ::EVP_MD *digest = requestDigest(key);
    // X509_REQ_sign returns the signature's length on success, hence the test for a positive
    // number and not for 1.
    if (digest == nullptr || X509_REQ_sign(request.handle, key, digest) <= 0) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50017));
    }
    BIO out(BIO_new(BIO_s_mem()));
    if (out.handle == nullptr || PEM_write_bio_X509_REQ(out.handle, request.handle) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50018));
    }
    std::string text = tools::toString(out.handle);
    // Only the markers go; the line breaks beside them and within the Base64 stay.
    eraseFirst(text, "-----BEGIN CERTIFICATE REQUEST-----");
    eraseLast(text, "-----END CERTIFICATE REQUEST-----");
    return text;
}
} // namespace orvalen::plugin::ssl
