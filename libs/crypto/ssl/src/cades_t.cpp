/*
 * Obtains an RFC 3161 time stamp for a CMS signature and returns the signature with the stamp
 * added. The DER input is parsed, a query is derived from it and posted to the service, and the
 * reply must pass the checks before it is attached and the CMS encoded again. Those checks run in
 * a fixed order: status, nonce, imprint, then the token's signature and chain. A failed check
 * throws, so a partly stamped signature never comes out. Scoped handles in the callers own the
 * OpenSSL objects, while the checking helpers mostly borrow pointers into them.
 */
#include "crypto/ssl/cades_t.h"

#include "crypto/ssl/engine.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "shared/exception.h"
#include "shared/network.h"

#include <QUrl>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <iterator>

namespace orvalen::plugin::crypto {

const char *const CadesT::defaultUrl = "http://127.0.0.1:8777/tsp";

// Inside the initialisers `url` and `trustAnchors` mean the parameters, which hide the members of
// the same name. The timeout counts seconds, as `timeStamp` passes it on.
CadesT::CadesT(const boost::optional<std::string> &url, std::string trustAnchors)
    : url(url && !url->empty() ? *url : std::string(defaultUrl))
    , contentType("application/timestamp-query")
    , timeout(3)
    , trustAnchors(std::move(trustAnchors))
{}

} // namespace orvalen::plugin::crypto

namespace orvalen::plugin::ssl::cadest {

namespace {

using plugin::exception::ApplicationException;

constexpr int kRejected = 20016;
constexpr int kMismatch = 20017;
constexpr int kBadReply = 20018;

// Empties OpenSSL's error queue before throwing, so that stale entries do not show up in a later,
// unrelated error message. Whoever wants the queue's text must read it before calling this.
[[noreturn]] void fail(int code)
{
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(ApplicationException(code));
}

long getResponseStatus(::TS_RESP *response)
{
    ::TS_STATUS_INFO *info = TS_RESP_get_status_info(response);
    if (info == nullptr) {
        fail(kBadReply);
    }
    const ::ASN1_INTEGER *status = TS_STATUS_INFO_get0_status(info);
    if (status == nullptr) {
        fail(kBadReply);
    }
    // A number too large for a long comes back as -1, which matches no accepted status and so ends
    // as 20018.
    return ASN1_INTEGER_get(status);
}

// Used for both sides of the comparison, so a request without a nonce is refused with 20018 just
// like a reply without one.
const ::ASN1_INTEGER *getNoncePtr(const ::ASN1_INTEGER *nonce)
{
    if (nonce == nullptr) {
        fail(kBadReply);
    }
    return nonce;
}

::X509_ALGOR *getAlgoPtr(::TS_MSG_IMPRINT *imprint)
{
    ::X509_ALGOR *algorithm = imprint == nullptr ? nullptr : TS_MSG_IMPRINT_get_algo(imprint);
    if (algorithm == nullptr) {
        fail(kBadReply);
    }
    return algorithm;
}

std::string getMsg(::TS_MSG_IMPRINT *imprint)
{
    const ::ASN1_OCTET_STRING *digest = TS_MSG_IMPRINT_get_msg(imprint);
    if (digest == nullptr) {
        fail(kBadReply);
    }
    // Built with an explicit length because a digest is binary and may hold zero bytes.
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(digest)),
                       static_cast<std::size_t>(ASN1_STRING_length(digest)));
}

/// Algorithm identifiers are equal when their OIDs are; absent and NULL parameters count
/// as the same.
bool isAlgorithmEqual(const ::X509_ALGOR *a, const ::X509_ALGOR *b)
{
    const ::ASN1_OBJECT *oidA = nullptr;
    const ::ASN1_OBJECT *oidB = nullptr;
    int typeA = V_ASN1_UNDEF;
    int typeB = V_ASN1_UNDEF;
    const void *valueA = nullptr;
    const void *valueB = nullptr;
    // The OIDs and values obtained here still belong to the two algorithms and must not be freed.
    X509_ALGOR_get0(&oidA, &typeA, &valueA, a);
    X509_ALGOR_get0(&oidB, &typeB, &valueB, b);
    if (oidA == nullptr || oidB == nullptr || OBJ_cmp(oidA, oidB) != 0) {
        return false;
    }
    // Encoders differ on this point: SHA-256 written with a NULL parameter and SHA-256 with none
    // must match, or a good reply would be refused.
    const auto empty = [](int type) { return type == V_ASN1_UNDEF || type == V_ASN1_NULL; };
    if (empty(typeA) && empty(typeB)) {
        return true;
    }
    if (typeA != typeB) {
        return false;
    }
    ::ASN1_TYPE *parameterA = ASN1_TYPE_new();
    ::ASN1_TYPE *parameterB = ASN1_TYPE_new();
    // `set1` copies the value, so freeing the temporaries below leaves both algorithms untouched.
    ASN1_TYPE_set1(parameterA, typeA, valueA);
    ASN1_TYPE_set1(parameterB, typeB, valueB);
    const bool equal = ASN1_TYPE_cmp(parameterA, parameterB) == 0;
    ASN1_TYPE_free(parameterA);
    ASN1_TYPE_free(parameterB);
    return equal;
}

// Returns nothing despite its name: a difference in algorithm or digest throws 20017, a missing
// part 20018, and a plain return means equal.
void isImprintEqual(::TS_MSG_IMPRINT *requested, ::TS_MSG_IMPRINT *answered)
{
    if (requested == nullptr || answered == nullptr) {
        fail(kBadReply);
    }
    const ::X509_ALGOR *answeredAlgorithm = getAlgoPtr(answered);
    const ::X509_ALGOR *requestedAlgorithm = getAlgoPtr(requested);
    if (!isAlgorithmEqual(answeredAlgorithm, requestedAlgorithm)) {
        fail(kMismatch);
    }
    const std::string answeredDigest = getMsg(answered);
    if (answeredDigest != getMsg(requested)) {
        fail(kMismatch);
    }
}

/// The status of a reply that OpenSSL refuses to read whole (it refuses a token beside a
/// status other than granted, and a granted status without one): the PKIStatusInfo that
/// opens the TimeStampResp SEQUENCE; none when even that cannot be read.
boost::optional<long> statusOf(const std::string &der)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    long length = 0;
    int tag = 0;
    int xclass = 0;
    // Moves `bytes` past the outer header, leaving it at the first inner element. For the bytes 30
    // 05 30 03 02 01 02 the header takes two, the length is 5, and the status info that follows
    // holds 2, a rejection. Bit 0x80 of the result marks a header that could not be read.
    const int header =
        ASN1_get_object(&bytes, &length, &tag, &xclass, static_cast<long>(der.size()));
    if ((header & 0x80) != 0 || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL
        || (header & V_ASN1_CONSTRUCTED) == 0) {
        return boost::none;
    }
    ::TS_STATUS_INFO *info = d2i_TS_STATUS_INFO(nullptr, &bytes, length);
    if (info == nullptr) {
        return boost::none;
    }
    const ::ASN1_INTEGER *status = TS_STATUS_INFO_get0_status(info);
    // The number is copied out before `info` is freed, since `status` points into it.
    const boost::optional<long> value =
        status == nullptr ? boost::none : boost::make_optional(ASN1_INTEGER_get(status));
    TS_STATUS_INFO_free(info);
    return value;
}

/// The token's signature by the certificate it carries, that certificate's chain to one of
/// the roots (the token's other certificates are untrusted intermediates) and its
/// time-stamping usage.
void verifyToken(::PKCS7 *token, ::X509_STORE *roots)
{
    if (roots == nullptr) {
        fail(kMismatch);
    }
    STACK_OF(X509) *untrusted = nullptr;
    if (PKCS7_type_is_signed(token) && token->d.sign != nullptr) {
        // Borrowed from the token, so it is not freed here.
        untrusted = token->d.sign->cert;
    }
    ::X509 *signer = nullptr;
    const int verified = TS_RESP_verify_signature(token, untrusted, roots, &signer);
    // OpenSSL reports all usage bits set for a certificate without the extended key usage
    // extension. The EXFLAG_XKUSAGE test is therefore needed to demand that the extension is
    // really there.
    const bool timeStamping = signer != nullptr
                              && (X509_get_extended_key_usage(signer) & XKU_TIMESTAMP) != 0
                              && (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0;
    // The verification hands out its own reference to the signer, released only after the usage
    // flags have been read.
    X509_free(signer);
    if (verified != 1 || !timeStamping) {
        // Logged before `fail`, which clears the error queue this text is read from.
        BOOST_LOG_TRIVIAL(warning) << "ssl: time-stamp token refused: " << tools::lastError();
        fail(kMismatch);
    }
}

} // namespace

void ensureResponseIsValid(::TS_REQ *request, ::TS_RESP *response, ::X509_STORE *roots)
{
    if (request == nullptr || response == nullptr) {
        fail(kBadReply);
    }
    const long status = getResponseStatus(response);
    if (status == TS_STATUS_REJECTION) {
        fail(kRejected);
    }
    // Anything but 0 (granted) or 1 (granted with modifications) stops here; 2 (rejection) was
    // given its own code above.
    if (status != TS_STATUS_GRANTED && status != TS_STATUS_GRANTED_WITH_MODS) {
        fail(kBadReply);
    }
    ::TS_TST_INFO *info = TS_RESP_get_tst_info(response);
    if (info == nullptr) {
        fail(kBadReply);
    }
    const ::ASN1_INTEGER *answeredNonce = getNoncePtr(TS_TST_INFO_get_nonce(info));
    const ::ASN1_INTEGER *requestedNonce = getNoncePtr(TS_REQ_get_nonce(request));
    if (ASN1_INTEGER_cmp(answeredNonce, requestedNonce) != 0) {
        fail(kMismatch);
    }
    isImprintEqual(TS_REQ_get_msg_imprint(request), TS_TST_INFO_get_msg_imprint(info));
    ::PKCS7 *token = TS_RESP_get_token(response);
    if (token == nullptr) {
        fail(kBadReply);
    }
    verifyToken(token, roots);
}

/// The accepted roots: the configured PEM file, else the system's certificate store.
X509StorePtr loadRoots(const std::string &file)
{
    X509StorePtr store(X509_STORE_new(), X509_STORE_free);
    if (store) {
        const int loaded = file.empty()
                               ? X509_STORE_set_default_paths(store.get())
                               : X509_STORE_load_locations(store.get(), file.c_str(), nullptr);
        // A failed load is only logged. The store is still returned, and a token whose chain finds
        // no root in it is refused later with 20017, as it is for a null store.
        if (loaded != 1) {
            BOOST_LOG_TRIVIAL(warning) << "ssl: no trust anchors: " << tools::lastError();
        }
    }
    return store;
}

/// Only an absolute http or https URL goes to the network.
void ensureTimeStampUrl(const std::string &url)
{
    // A scheme is required: "localhost:8777/tsp" is refused because "localhost" is read as the
    // scheme, and "/tsp" because it is relative.
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        BOOST_THROW_EXCEPTION(ApplicationException(20014));
    }
}

::TS_RESP *timeStamp(const crypto::CadesT &settings, ::TS_REQ *request)
{
    const std::string query = tools::toDer(request);
    if (query.empty()) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50014));
    }
    const std::string reply = network::post(
        settings.url, query, settings.contentType, boost::posix_time::seconds(settings.timeout));
    TS_RESP response(reply);
    if (response.handle == nullptr) {
        // The status is read first: a rejection is one whatever else the reply holds.
        fail(statusOf(reply).value_or(-1) == TS_STATUS_REJECTION ? kRejected : kBadReply);
    }
    const auto roots = loadRoots(settings.trustAnchors);
    // If this throws, `response` still owns the reply and frees it; only an accepted reply is
    // released to the caller.
    ensureResponseIsValid(request, response.handle, roots.get());
    return response.release();
}

namespace binary {

std::unique_ptr<std::stringstream>
Transformer::operator()(const crypto::SignatureFactory::Creator & /*creator*/,
                        std::istream &signature) const
{
    const std::string der{std::istreambuf_iterator<char>(signature),
                          std::istreambuf_iterator<char>()};
    // Checked before the engine is loaded and before anything is sent, so a bad URL fails early.
    ensureTimeStampUrl(url);
    // Declared ahead of the OpenSSL handles so that it is destroyed after them, keeping the engine
    // loaded while they are freed.
    const ssl::ENGINE engine;

    CMS_ContentInfo cms(der);
    TS_REQ request(cmsToTsReq(cms.handle));
    if (request.handle == nullptr) {
        fail(20015);
    }
    // Takes ownership of the raw pointer that `timeStamp` gives up.
    const TS_RESP response(timeStamp(*this, request.handle));

    if (!tools::addTimestampToken(cms.handle, response.handle)) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50009));
    }
    const std::string amended = tools::toDer(cms.handle);
    if (amended.empty()) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50009));
    }
    return std::make_unique<std::stringstream>(amended);
}

} // namespace binary

} // namespace orvalen::plugin::ssl::cadest
