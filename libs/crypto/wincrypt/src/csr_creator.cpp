/*
 * Builds a signed PKCS #10 certificate request around a newly generated key in a new container.
 * The csr helpers turn request parameters into DER strings, and where a value is absent they hand
 * back an empty string, which the final assembly drops. CsrCreator runs those helpers first, so
 * that bad input fails before a container exists, then creates the container, generates the key,
 * and gathers extensions and attributes for signing. CryptoAPI structures here hold bare pointers
 * into local strings and vectors, so those locals must stay alive and unmoved until the encoding
 * call that reads them. A guard deletes the new container if a later step throws.
 */
#include "crypto/wincrypt/csr_creator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/csr_checks.h"
#include "crypto/wincrypt/der_encoding.h"
#include "crypto/wincrypt/hash.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/text_tools.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <set>

namespace orvalen::plugin::wincrypt {

// The number is what the request carries as an ASN.1 INTEGER, so changing one changes the meaning
// of requests already understood by their receivers. Keys are matched exactly, including case.
const std::map<std::string, int> identificationKinds = {
    {"personal", 0},
    {"remotecert", 1},
    {"remotepassport", 2},
    {"remotesystem", 3},
};

namespace {

constexpr DWORD kX509Pkcs7 = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Stands in when the request names no parameter set; it still has to pass isParamSetSupported like
// a named one.
constexpr const char *kDefaultParamSet = "1.2.643.2.2.36.0";
// Travels in an ApplicationException, unlike the codes below, which travel in a CryptoException.
constexpr int kCancelled = 20003;
constexpr int kParamSetNotFound = 30007;
constexpr int kAlgorithmNotSupported = 30021;
constexpr int kBadIdentificationKind = 30024;
constexpr int kParamSetRefused = 30039;
constexpr int kBadRequestParameters = 30041;

// Subject attributes that are encoded as NumericString, a type that holds digits and spaces only.
const std::set<std::string> numericOids = {
    "1.2.643.3.131.1.1", "1.2.643.100.4", "1.2.643.100.3", "1.2.643.100.1"};

// Nothing is copied: the blob points into the string, which must outlive it and must not be
// resized or moved meanwhile. An empty string gives a null pointer with size 0.
CRYPT_DATA_BLOB blobOf(std::string &bytes)
{
    return CRYPT_DATA_BLOB{static_cast<DWORD>(bytes.size()),
                           reinterpret_cast<BYTE *>(bytes.empty() ? nullptr : &bytes[0])};
}

// Produces a complete DER UTF8String. CryptoAPI takes wide text for this type and converts it
// itself, and the size is counted in bytes: five characters of a 2-byte wchar_t give cbData 10.
// The local copy is there because the structure wants a pointer to mutable data.
std::string encodeUtf8(const std::wstring &text)
{
    std::wstring value = text;
    CERT_NAME_VALUE name{};
    name.dwValueType = CERT_RDN_UTF8_STRING;
    name.Value.cbData = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    name.Value.pbData = reinterpret_cast<BYTE *>(value.empty() ? nullptr : &value[0]);
    return CryptEncodeObjectEx(kX509Pkcs7, X509_ANY_STRING, &name);
}

// A person can decline in a Windows dialog or in a smart card prompt, and each reports its own
// code.
bool isCancelled(DWORD error)
{
    return error == ERROR_CANCELLED || error == SCARD_W_CANCELLED_BY_USER;
}

/// Deletes the container that this call made, unless the call got through. Declared before
/// the context, so that the deletion runs once the context is released.
class ContainerGuard final
{
public:
    ContainerGuard(std::wstring provider, DWORD type)
        : provider_(std::move(provider))
        , type_(type)
    {}

    // Two copies would both try to delete the same container.
    ContainerGuard(const ContainerGuard &) = delete;
    ContainerGuard &operator=(const ContainerGuard &) = delete;

    ~ContainerGuard()
    {
        if (container_) {
            deleteContainer(provider_, *container_, type_);
        }
    }

    /// From now on the container of this name is this call's own.
    void arm(std::wstring container) { container_ = std::move(container); }

    // Disarms the guard, so the container outlives the call.
    void keep() { container_ = boost::none; }

private:
    std::wstring provider_;
    DWORD type_;
    // None means that there is nothing to delete, which holds before arm() and again after keep().
    boost::optional<std::wstring> container_;
};

// One candidate extension of the request: value is finished DER, and an empty value leaves the
// extension out.
struct Extension
{
    const char *oid;
    bool critical;
    std::string value;
};

} // namespace

namespace csr {

// Turns text such as "key=value;key=value" into a DER name in which each pair is an RDN of its own
// with a single attribute. Keys go through the vocabulary and must come out as OIDs, otherwise
// error 30041 is thrown. Text without pairs gives an empty string.
std::string encodeSubject(const std::string &subject)
{
    const auto pairs = splitKeyValues(subject, ";", "=");
    if (pairs.empty()) {
        return {};
    }
    // These three own the bytes that the attributes point to. They are filled completely before
    // the second loop takes addresses, because moving a short string can move its characters too.
    std::vector<std::string> oids;
    std::vector<std::string> narrow;
    std::vector<std::wstring> wide;
    oids.reserve(pairs.size());
    narrow.reserve(pairs.size());
    wide.reserve(pairs.size());
    for (const auto &pair : pairs) {
        std::string oid = crypto::CryptoVocabulary(pair.first);
        if (!crypto::isOid(oid)) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kBadRequestParameters));
        }
        oids.push_back(std::move(oid));
        narrow.push_back(cp1251ToUtf8(pair.second));
        wide.push_back(cp1251ToWide(pair.second));
    }
    // Sized in advance, as each RDN keeps the address of its attribute and a growing vector would
    // invalidate it.
    std::vector<CERT_RDN_ATTR> attributes(pairs.size());
    std::vector<CERT_RDN> rdns(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        CERT_RDN_ATTR &attribute = attributes[i];
        attribute.pszObjId = &oids[i][0];
        const std::string &oid = oids[i];
        if (oid == "1.2.840.113549.1.9.1" || oid == "2.5.4.6" || numericOids.count(oid) != 0) {
            attribute.dwValueType = oid == "2.5.4.6"              ? CERT_RDN_PRINTABLE_STRING
                                    : numericOids.count(oid) != 0 ? CERT_RDN_NUMERIC_STRING
                                                                  : CERT_RDN_IA5_STRING;
            attribute.Value = blobOf(narrow[i]);
        } else {
            attribute.dwValueType = CERT_RDN_UTF8_STRING;
            attribute.Value.cbData = static_cast<DWORD>(wide[i].size() * sizeof(wchar_t));
            attribute.Value.pbData =
                reinterpret_cast<BYTE *>(wide[i].empty() ? nullptr : &wide[i][0]);
        }
        rdns[i] = CERT_RDN{1, &attribute};
    }
    CERT_NAME_INFO name{static_cast<DWORD>(rdns.size()), rdns.data()};
    return CryptEncodeObjectEx(kX509Pkcs7, WINCRYPT_X509_NAME, &name);
}

// Tries CryptoAPI first and falls back to derPolicies when that throws a std::exception. Errors of
// the fallback itself, such as an OID piece that is no number, reach the caller.
std::string encodePolicies(const std::vector<std::string> &policies)
{
    if (policies.empty()) {
        return {};
    }
    try {
        // CERT_POLICY_INFO wants mutable characters, hence the copy. It is complete before the
        // loop takes addresses and is not changed afterwards.
        std::vector<std::string> oids(policies);
        std::vector<CERT_POLICY_INFO> infos;
        for (auto &oid : oids) {
            infos.push_back(CERT_POLICY_INFO{&oid[0], 0, nullptr});
        }
        CERT_POLICIES_INFO info{static_cast<DWORD>(infos.size()), infos.data()};
        return CryptEncodeObjectEx(X509_ASN_ENCODING, X509_CERT_POLICIES, &info);
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(info) << "wincrypt: try encode certificate policies to asn";
    }
    return derPolicies(policies);
}

// Each policy becomes a SEQUENCE with just its OID and no qualifiers. For the single policy
// "1.2.3" the OID is 06 02 2A 03, the policy 30 04 06 02 2A 03, and the outer list puts 30 06 in
// front of that.
std::string derPolicies(const std::vector<std::string> &policies)
{
    std::vector<std::string> parts;
    for (const auto &oid : policies) {
        parts.push_back(derSequence({derOid(oid)}));
    }
    return derSequence(parts);
}

// Unlike the policies, this list has no hand-written fallback: an encoding error ends the whole
// request. An empty list gives an empty string and so no extension.
std::string encodeExtendedKeyUsage(const std::vector<std::string> &oids)
{
    if (oids.empty()) {
        return {};
    }
    std::vector<std::string> texts(oids);
    std::vector<LPSTR> pointers;
    for (auto &text : texts) {
        pointers.push_back(&text[0]);
    }
    CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()), pointers.data()};
    return CryptEncodeObjectEx(kX509Pkcs7, X509_ENHANCED_KEY_USAGE, &usage);
}

// Lists the DNS names in the order given, then the user principal name as an otherName entry. With
// neither present the result is empty and the extension is left out.
std::string encodeAltNames(const std::vector<std::string> &dnsNames,
                           const std::string &userPrincipalName)
{
    // The names come as UTF-8, as the request gave them.
    std::vector<std::wstring> names;
    // All names are converted before any address is taken, since the entries below point into
    // these strings.
    for (const auto &name : dnsNames) {
        names.push_back(utf8ToWide(name));
    }
    std::vector<CERT_ALT_NAME_ENTRY> entries;
    for (auto &name : names) {
        CERT_ALT_NAME_ENTRY entry{};
        entry.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        entry.pwszDNSName = &name[0];
        entries.push_back(entry);
    }
    // Declared outside the condition because the entry points to other, and other points to upn
    // and upnOid, until the encoding at the end.
    std::string upn;
    CERT_OTHER_NAME other{};
    char upnOid[] = "1.3.6.1.4.1.311.20.2.3";
    if (!userPrincipalName.empty()) {
        // The value of an otherName is itself a DER element, so the name is encoded as a
        // UTF8String first and then embedded.
        upn = encodeUtf8(utf8ToWide(userPrincipalName));
        other.pszObjId = upnOid;
        other.Value = blobOf(upn);
        CERT_ALT_NAME_ENTRY entry{};
        entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
        entry.pOtherName = &other;
        entries.push_back(entry);
    }
    if (entries.empty()) {
        return {};
    }
    CERT_ALT_NAME_INFO info{static_cast<DWORD>(entries.size()), entries.data()};
    return CryptEncodeObjectEx(kX509Pkcs7, X509_ALTERNATE_NAME, &info);
}

std::string encodeSignTool(const std::string &text)
{
    return text.empty() ? std::string() : encodeUtf8(utf8ToWide(text));
}

// An empty kind means none was given and yields no extension, while an unknown one is refused with
// error 30024. For example, "remotepassport" maps to 2 and is encoded as 02 01 02.
std::string encodeIdentificationKind(const std::string &kind)
{
    if (kind.empty()) {
        return {};
    }
    const auto found = identificationKinds.find(kind);
    if (found == identificationKinds.end()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kBadIdentificationKind));
    }
    // X509_INTEGER reads a 32-bit integer through the pointer it gets, so the width of this
    // variable matters.
    std::int32_t value = found->second;
    return CryptEncodeObjectEx(kX509Pkcs7, X509_INTEGER, &value);
}

std::string encodeOsVersion()
{
    return encodeUtf8(utf8ToWide(crypto::tools::osVersion()));
}

// Names the provider together with the exchange key spec and an empty signature. If CryptoAPI
// throws, derCspProvider builds the same three fields by hand.
std::string encodeCspProvider(const std::wstring &providerName)
{
    try {
        std::wstring name = providerName;
        CRYPT_CSP_PROVIDER provider{};
        provider.dwKeySpec = AT_KEYEXCHANGE;
        provider.pwszProviderName = &name[0];
        return CryptEncodeObjectEx(kX509Pkcs7, szOID_ENROLLMENT_CSP_PROVIDER, &provider);
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(info) << "wincrypt: try encode \xD1\x81sp provider name to asn";
    }
    return derCspProvider(providerName);
}

// The leading 1 is the value of AT_KEYEXCHANGE, matching dwKeySpec in encodeCspProvider. The empty
// bit string stands for the unused signature and comes out as 03 01 00.
std::string derCspProvider(const std::wstring &providerName)
{
    const std::string name = wideToUtf8(providerName);
    return derSequence({derInteger(1), derBmpString(name.data(), name.size()), derBitString({})});
}

// The encoded pairs are put one after another with no outer SEQUENCE around them. An empty list
// gives an empty string, which drops the attribute.
std::string encodeNameValuePairs(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    if (pairs.empty()) {
        return {};
    }
    try {
        // Local to the try block, so a failure at a later pair discards the earlier ones and the
        // fallback starts again from the first pair without repeating them.
        std::string joined;
        for (const auto &pair : pairs) {
            std::wstring name = utf8ToWide(pair.first);
            std::wstring value = utf8ToWide(pair.second);
            CRYPT_ENROLLMENT_NAME_VALUE_PAIR structure{&name[0], &value[0]};
            joined += CryptEncodeObjectEx(kX509Pkcs7, szOID_ENROLLMENT_NAME_VALUE_PAIR, &structure);
        }
        return joined;
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(info) << "wincrypt: try encode validity period to asn";
    }
    return derNameValuePairs(pairs);
}

// Every pair becomes a SEQUENCE of two BMPStrings. For example, ("A", "B") gives 30 08 1E 02 00 41
// 1E 02 00 42.
std::string derNameValuePairs(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string joined;
    for (const auto &pair : pairs) {
        joined += derSequence({derBmpString(pair.first.data(), pair.first.size()),
                               derBmpString(pair.second.data(), pair.second.size())});
    }
    return joined;
}

std::string encodeClientInfo()
{
    return requestClientInfo();
}

// Both paths throw, and the callers depend on it: they go on using the context or key without
// another check.
void raiseCreationFailure(DWORD error)
{
    // 0 and 87 are no answer of a person: they fail like any other error.
    if (isCancelled(error)) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(kCancelled));
    }
    BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
}

// A parameter set missing from the registry is unsupported. For a known one it is enough that the
// provider offers either its public key algorithm or its digest algorithm.
bool isParamSetSupported(const crypto::IProvider &provider, const std::string &paramSet)
{
    const auto suite = crypto::CryptoRegistry::algorithmParamSet(paramSet);
    if (!suite) {
        return false;
    }
    const auto algorithms = crypto::CryptoRegistry::algorithms(provider);
    return algorithms.count(suite->publicKeyAlgorithm) != 0
           || algorithms.count(suite->digestAlgorithm) != 0;
}

// The default lookup of CsrCreator. An algorithm the registry does not know gives an empty string,
// which the creator turns into error 30021.
std::string signatureAlgorithm(const std::string &publicKeyAlgorithm)
{
    const auto suite = crypto::CryptoRegistry::algorithmParamSet(publicKeyAlgorithm);
    return suite ? suite->signatureAlgorithm : std::string();
}

} // namespace csr

namespace tools {

// Signs the request with the key of the given context and returns its DER. A missing or empty
// signature OID gives an empty string instead of an exception, so the caller has to check for
// that.
std::string encodeRequestInfo(unsigned long provider,
                              CERT_REQUEST_INFO *info,
                              CRYPT_ALGORITHM_IDENTIFIER *signatureAlgorithm)
{
    if (signatureAlgorithm == nullptr || signatureAlgorithm->pszObjId == nullptr
        || *signatureAlgorithm->pszObjId == '\0') {
        return {};
    }
    // The first call has no buffer and only asks for the size; the second one signs and writes.
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(provider, info, signatureAlgorithm, nullptr, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    std::string encoded(size, '\0');
    if (!CryptSignAndEncodeCertificate(
            provider, info, signatureAlgorithm, reinterpret_cast<BYTE *>(&encoded[0]), &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    // The size from the first call is an upper bound, and the second call reports the bytes really
    // written. Without the cut, zero bytes could trail the DER.
    encoded.resize(size);
    return encoded;
}

} // namespace tools

CsrCreator::CsrCreator()
    : signatureAlgorithm_(csr::signatureAlgorithm)
{}

// The function gets the OID of the public key algorithm and answers the OID of the signature
// algorithm, or an empty string to refuse the key.
CsrCreator::CsrCreator(SignatureAlgorithm signatureAlgorithm)
    : signatureAlgorithm_(std::move(signatureAlgorithm))
{}

// Missing parameters or a missing provider give a null result, while later failures throw. Between
// guard.arm() and guard.keep() an exception also removes the new container.
boost::shared_ptr<crypto::ICsrCreator::Result>
CsrCreator::operator()(const boost::shared_ptr<crypto::CsrCreatorParams> &params) const
{
    if (!params || !params->provider) {
        return nullptr;
    }
    const crypto::IProvider &provider = *params->provider;

    // Everything that does not need the key, before a container exists.
    ssl::checkRequestValues(*params);
    // Not const, because blobOf takes a mutable string and info.Subject points into this one until
    // the request is signed.
    std::string subject = csr::encodeSubject(params->subject);
    const std::string paramSet = params->publicKeyAlgorithmParamSet.empty()
                                     ? std::string(kDefaultParamSet)
                                     : params->publicKeyAlgorithmParamSet;
    if (!csr::isParamSetSupported(provider, paramSet)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kParamSetNotFound));
    }
    // The low 16 bits are passed as two bytes in little-endian order, so 0x80F0 becomes F0 80. The
    // 4 marks the low four bits of the second byte as unused, which means bits 8 to 11 of the
    // value are not part of the usage.
    std::uint16_t usageBits = static_cast<std::uint16_t>(params->keyUsage & 0xFFFF);
    CRYPT_BIT_BLOB usage{2, reinterpret_cast<BYTE *>(&usageBits), 4};
    const std::string keyUsage = CryptEncodeObjectEx(PKCS_7_ASN_ENCODING, X509_KEY_USAGE, &usage);
    const std::string policies = csr::encodePolicies(params->certificatePolicies);
    const std::string extendedKeyUsage = csr::encodeExtendedKeyUsage(params->extendedKeyUsageOids);
    const std::string altNames =
        csr::encodeAltNames(params->subjectAlternativeNames, params->userPrincipalName);
    const std::string signTool = csr::encodeSignTool(params->providerDescription);
    const std::string identification = csr::encodeIdentificationKind(params->identificationKind);
    // Optional attributes are encoded only when the request lists their OID. Otherwise their
    // string stays empty and the attribute is dropped below.
    const auto wants = [&](const char *oid) {
        return std::find(params->attributeOids.begin(), params->attributeOids.end(), oid)
               != params->attributeOids.end();
    };
    const std::string osVersion = wants(szOID_OS_VERSION) ? csr::encodeOsVersion() : "";
    const std::string cspProvider =
        wants(szOID_ENROLLMENT_CSP_PROVIDER) ? csr::encodeCspProvider(provider.name()) : "";
    // Not subject to the OID list: the presence of pairs alone decides whether this attribute
    // appears.
    const std::string nameValues = csr::encodeNameValuePairs(params->attributes);
    const std::string clientInfo = wants("1.3.6.1.4.1.311.21.20") ? csr::encodeClientInfo() : "";

    // The container.
    const std::wstring container = cp1251ToWide(params->container);
    const DWORD type = static_cast<DWORD>(provider.type());
    // Receives the error of the context's constructor, so the cause does not depend on the
    // thread's last error still being intact.
    DWORD reason = 0;
    // Still unarmed here: if the container cannot be created, the destructor finds no name and
    // deletes nothing.
    ContainerGuard guard(provider.name(), type);
    HCRYPTPROV context(provider.name(), container, type, CRYPT_NEWKEYSET, &reason);
    if (context.value == 0) {
        // A name in use (NTE_EXISTS) is somebody else's container: it is left alone.
        csr::raiseCreationFailure(reason);
    }
    // An empty name asks for the default container: the provider reports which one it made.
    const std::string madeName = containerName(context.value);
    guard.arm(container.empty() ? cp1251ToWide(madeName) : container);

    // Has to come before CryptGenKey, since the key is generated with the parameters set at that
    // moment. The OID is passed as a zero-terminated string, with no length.
    if (!CryptSetProvParam(context.value,
                           PP_KEY_PARAMSET_OID,
                           reinterpret_cast<const BYTE *>(paramSet.c_str()),
                           0)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kParamSetRefused));
    }
    HCRYPTKEY key;
    if (!CryptGenKey(context.value, params->exportable ? CRYPT_EXPORTABLE : 0, &key.value)) {
        key.value = 0;
        csr::raiseCreationFailure(GetLastError());
    }
    // Owns the memory behind publicKey, including the algorithm OID and the key bits it points to,
    // so it has to live until the result has been filled.
    const AlignedBytes publicKeyInfo = CryptExportPublicKeyInfoEx(context.value, AT_KEYEXCHANGE);
    if (publicKeyInfo.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    const auto *publicKey = publicKeyInfo.as<CERT_PUBLIC_KEY_INFO>();
    const std::string algorithm =
        publicKey->Algorithm.pszObjId != nullptr ? publicKey->Algorithm.pszObjId : "";
    // The algorithm is known only from the exported key, so this check cannot move ahead of the
    // container. The string is mutable because signatureId points into it, and the check for
    // emptiness comes before its first character is addressed.
    std::string signature = signatureAlgorithm_(algorithm);
    if (signature.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAlgorithmNotSupported));
    }
    // A SHA-1 digest of the public key bits, 20 bytes. Encoded as an OCTET STRING it becomes 04 14
    // followed by the digest, 22 bytes in all.
    std::string identifier = keyIdentifier(provider, publicKey);
    CRYPT_DATA_BLOB identifierBlob = blobOf(identifier);
    const std::string keyId =
        CryptEncodeObjectEx(kX509Pkcs7, szOID_SUBJECT_KEY_IDENTIFIER, &identifierBlob);

    // The order here is the order in the request, and true marks an extension as critical: a
    // reader that does not understand it must reject the certificate.
    std::vector<Extension> extensions = {
        {"2.5.29.15", true, keyUsage},
        {szOID_CERT_POLICIES, true, policies},
        {"2.5.29.37", false, extendedKeyUsage},
        {szOID_SUBJECT_ALT_NAME2, false, altNames},
        {szOID_SUBJECT_KEY_IDENTIFIER, false, keyId},
        {"1.2.643.100.111", false, signTool},
        {"1.2.643.100.114", false, identification},
    };
    std::vector<CERT_EXTENSION> encodedExtensions;
    // Taken by reference, as the blobs must point into the strings of the vector and not into
    // copies that end with each pass.
    for (auto &extension : extensions) {
        if (!extension.value.empty()) {
            encodedExtensions.push_back(CERT_EXTENSION{const_cast<char *>(extension.oid),
                                                       extension.critical ? TRUE : FALSE,
                                                       blobOf(extension.value)});
        }
    }
    CERT_EXTENSIONS extensionList{static_cast<DWORD>(encodedExtensions.size()),
                                  encodedExtensions.data()};
    // All extensions together form the value of a single attribute, szOID_RSA_certExtensions, in
    // the list below.
    std::string extensionRequest =
        CryptEncodeObjectEx(PKCS_7_ASN_ENCODING, WINCRYPT_X509_EXTENSIONS, &extensionList);

    struct Attribute
    {
        const char *oid;
        std::string value;
    };

    std::vector<Attribute> attributeValues = {
        {szOID_OS_VERSION, osVersion},
        {szOID_ENROLLMENT_CSP_PROVIDER, cspProvider},
        {szOID_ENROLLMENT_NAME_VALUE_PAIR, nameValues},
        {"1.3.6.1.4.1.311.21.20", clientInfo},
        {szOID_RSA_certExtensions, extensionRequest},
    };
    std::vector<CRYPT_ATTR_BLOB> blobs;
    // Needed for correctness, not speed: every attribute keeps the address of its blob, and a
    // reallocation would leave the earlier addresses dangling. There is at most one blob for each
    // entry of attributeValues, so this capacity is enough.
    blobs.reserve(attributeValues.size());
    std::vector<CRYPT_ATTRIBUTE> attributes;
    for (auto &attribute : attributeValues) {
        if (!attribute.value.empty()) {
            blobs.push_back(blobOf(attribute.value));
            attributes.push_back(
                CRYPT_ATTRIBUTE{const_cast<char *>(attribute.oid), 1, &blobs.back()});
        }
    }

    CERT_REQUEST_INFO info{};
    // Version 1 of a PKCS #10 request is written as 0.
    info.dwVersion = 0;
    info.Subject = blobOf(subject);
    info.SubjectPublicKeyInfo = *publicKey;
    info.cAttribute = static_cast<DWORD>(attributes.size());
    info.rgAttribute = attributes.data();
    CRYPT_ALGORITHM_IDENTIFIER signatureId{};
    signatureId.pszObjId = &signature[0];
    // Up to this point info only refers to subject, publicKeyInfo, blobs and the strings behind
    // them; this call reads them all and returns independent bytes.
    const std::string encoded = tools::encodeRequestInfo(context.value, &info, &signatureId);
    if (encoded.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }

    auto result = boost::make_shared<Result>();
    result->request = base64::encode(encoded);
    // The name reported by the provider, not the requested one, so that a caller who asked for the
    // default container learns which one was made.
    result->container = cp1251ToUtf8(madeName);
    const auto &bits = publicKey->PublicKey;
    // Copies the raw key bits, without the algorithm, because the buffer they lie in ends with
    // this call.
    result->publicKey.assign(reinterpret_cast<const char *>(bits.pbData), bits.cbData);
    result->exportable = params->exportable;
    // Comes last on purpose: an exception while the result is being filled still deletes a
    // container that the caller would never hear of.
    guard.keep();
    return result;
}

} // namespace orvalen::plugin::wincrypt
