/*
 * Wraps a CryptoAPI certificate context and answers questions about the certificate in it. The
 * bytes become a context in `createContext`, and the getters then read fields from `info()`,
 * decode extensions or fetch context properties; without a context they answer with empty values.
 * The keys and the provider are looked up on first use and cached in the object. A provider comes
 * first from the key property stored on the context, and otherwise from matching the signing-tool
 * extensions against the registry's aliases. `install` goes the other way: it checks that a
 * container holds the certificate's own key, writes the certificate there and then stores the key
 * property that the later lookups read.
 */
#include "crypto/wincrypt/certificate.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/public_key.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/silent_key.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_auth_handle.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "session/session.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/text_tools.h"
#include "ui/show_pin_dialog.h"

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <locale>
#include <memory>
#include <sstream>

namespace orvalen::plugin::wincrypt {

namespace {

// For input with no bytes at all, and raised as an ApplicationException; input that decodes to
// nothing gets `kBadContent` as a CryptoException instead.
constexpr int kNoData = 20006;
// Raised by `privateKey()` when no key is found, and by `install()` when CryptoAPI answers the
// write with NTE_BAD_PUBLIC_KEY.
constexpr int kPrivateKeyNotFound = 30001;
// Covers two cases: a container with neither an exchange nor a signature key, and one whose public
// key is not the certificate's.
constexpr int kContainerNotFound = 30005;
constexpr int kBadContent = 30040;
constexpr DWORD kX509Pkcs7 = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The upper limit, 100 KiB, for sizes that CryptoAPI reports before a buffer is allocated, and for
// blobs that are copied out.
constexpr DWORD kLargestBlock = 102400;
constexpr const char *kKeyUsageOid = "2.5.29.15";
constexpr const char *kPrivateKeyPeriodOid = "2.5.29.16";
constexpr const char *kSubjectSignToolOid = "1.2.643.100.111";
constexpr const char *kIssuerSignToolOid = "1.2.643.100.112";

// Both limits are inclusive: 2 and 102400 pass, 1 and 102401 do not. For texts a size of 1 is the
// terminator alone, so there is nothing to read.
bool inLargestBlock(DWORD size)
{
    return size >= 2 && size <= kLargestBlock;
}

/// The CryptoAPI context of certificate bytes in either encoding.
PCCERT_CONTEXT createContext(boost::string_view data, crypto::ICertificate::Format format)
{
    if (data.empty()) {
        BOOST_THROW_EXCEPTION(plugin::exception::ApplicationException(kNoData));
    }
    // Base64 input loses its PEM armour before decoding; anything else is taken as it stands, as
    // DER.
    const std::string bytes = format == crypto::ICertificate::Base64
                                  ? base64::decode(base64::stripPem(data))
                                  : std::string(data.data(), data.size());
    // Input that was not empty can still decode to nothing, for instance PEM armour with no body.
    if (bytes.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kBadContent));
    }
    // The context keeps its own copy of the encoded bytes, so `bytes` may go at the end of this
    // function. The caller owns the context and has to free it.
    PCCERT_CONTEXT context = CertCreateCertificateContext(
        reinterpret_cast<const BYTE *>(bytes.data()), static_cast<DWORD>(bytes.size()));
    if (context == nullptr) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    return context;
}

/// The extension of that OID, or null.
const CERT_EXTENSION *findExtension(const CERT_INFO *info, const char *oid)
{
    // Lets the getters pass `info()` on unchecked: no context simply means no extension.
    if (info == nullptr) {
        return nullptr;
    }
    return wincrypt::CertFindExtension(oid, info->cExtension, info->rgExtension);
}

// A view into the certificate context, not a copy, so it must not outlive that context.
boost::string_view extensionValue(const CERT_EXTENSION &extension)
{
    return boost::string_view(reinterpret_cast<const char *>(extension.Value.pbData),
                              extension.Value.cbData);
}

/// The value of a decoded name-value extension, or none.
boost::optional<std::string> nameValueBytes(const CERT_INFO *info, const char *oid)
{
    const CERT_EXTENSION *extension = findExtension(info, oid);
    if (extension == nullptr || extension->Value.cbData == 0) {
        return boost::none;
    }
    // The decoded structure points into this same buffer, so the value is copied into a string
    // before the buffer goes.
    const AlignedBytes decoded =
        CryptDecodeObjectEx(kX509Pkcs7, X509_NAME_VALUE, extensionValue(*extension));
    if (decoded.empty()) {
        return boost::none;
    }
    const auto *value = reinterpret_cast<const CERT_NAME_VALUE *>(decoded.data());
    // An extension that is present without a value gives an empty string, which callers can tell
    // from none, the answer for a missing or undecodable one.
    if (value->Value.pbData == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(value->Value.pbData), value->Value.cbData);
}

/// A GeneralizedTime's digits read as "%Y%m%d%H%M%S"; not_a_date_time when they do not match.
boost::posix_time::ptime parseTime(const std::string &text)
{
    std::istringstream in(text);
    // The classic locale keeps the user's regional settings out of the parsing. The locale owns
    // the facet and deletes it, so there is no matching delete here.
    in.imbue(std::locale(std::locale::classic(),
                         new boost::posix_time::time_input_facet("%Y%m%d%H%M%S")));
    // "20240131120000" reads as 31 January 2024, 12:00:00. Text after the seconds stays unread in
    // the stream, and an empty text sets the failure flag tested below.
    boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
    in >> time;
    return in.fail() ? boost::posix_time::ptime(boost::posix_time::not_a_date_time) : time;
}

/// Opens the container's exchange key, else its signature key, into `key`; answers its spec.
/// CryptoException 30005 when the container holds neither, SystemException otherwise.
DWORD openUserKey(::HCRYPTPROV context, HCRYPTKEY &key)
{
    // `HCRYPTKEY` here is this namespace's wrapper with a `value` member, while `::HCRYPTPROV` is
    // the raw Windows handle. When a container holds both keys, the exchange key wins.
    if (CryptGetUserKey(context, AT_KEYEXCHANGE, &key.value)) {
        return AT_KEYEXCHANGE;
    }
    // Saved now because the next call overwrites the thread's last error.
    const DWORD exchangeError = GetLastError();
    if (CryptGetUserKey(context, AT_SIGNATURE, &key.value)) {
        return AT_SIGNATURE;
    }
    // Leaves no stale handle in the caller's wrapper before the exception is thrown.
    key.value = 0;
    // Both calls must have said that there is no key. If either failed for another reason, the
    // container may well hold one, so the failure is reported as a system error.
    if (exchangeError == NTE_NO_KEY && GetLastError() == NTE_NO_KEY) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kContainerNotFound));
    }
    BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
}

// Works character by character in the global locale. `providers()` applies it to the tool's text
// and to the alias alike, so that they match whatever their case.
std::wstring lowered(const std::wstring &text)
{
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    std::wstring result = text;
    for (auto &c : result) {
        c = ctype.tolower(c);
    }
    return result;
}

} // namespace

// Throws when the bytes are empty or do not parse, so an object built this way has a context.
Certificate::Certificate(boost::string_view data, const Format &format)
    : context_(createContext(data, format))
{}

// Guesses the encoding from the data itself; callers that know it should use the other
// constructor.
Certificate::Certificate(boost::string_view data)
    : Certificate(data, base64::isBase64OrPem(data) ? Base64 : Der)
{}

// Takes over the caller's reference, which the destructor frees. A caller that still needs the
// context must pass a duplicate, as `privateKey()` does. Null is accepted and gives a certificate
// whose getters answer with empty values.
Certificate::Certificate(PCCERT_CONTEXT context)
    : context_(context)
{}

Certificate::~Certificate()
{
    if (context_ != nullptr) {
        // An exception that left the destructor would end the program, so it stops here.
        try {
            wincrypt::CertFreeCertificateContext(context_);
        } catch (...) {
            // Without CryptoAPI there is nothing left to release.
        }
    }
}

// The getters test this for null instead of touching `context_->pCertInfo` themselves.
const CERT_INFO *Certificate::info() const
{
    return context_ != nullptr ? context_->pCertInfo : nullptr;
}

// Finds the key once and then answers from the cache. A failed search is not remembered: it
// throws, and the next call searches again.
boost::shared_ptr<crypto::IPrivateKey> Certificate::privateKey() const
{
    if (!privateKeyCache_ && context_ != nullptr) {
        // The key keeps a certificate of its own, so it outlives this one.
        privateKeyCache_ = tools::privateKey(
            boost::make_shared<Certificate>(wincrypt::CertDuplicateCertificateContext(context_)));
    }
    if (!privateKeyCache_) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
    }
    return privateKeyCache_;
}

// Unlike `privateKey()`, this answers null instead of throwing when there is no context, so
// callers have to test the result.
boost::shared_ptr<crypto::IPublicKey> Certificate::publicKey()
{
    if (!publicKeyCache_ && info() != nullptr) {
        publicKeyCache_ = boost::make_shared<PublicKey>(&info()->SubjectPublicKeyInfo);
    }
    return publicKeyCache_;
}

// Tries the cache, then the key property on the context, and then, only when `search` is set, the
// signing-tool extensions. A call without `search` that finds nothing leaves the cache empty, so a
// later call with it can still succeed.
boost::shared_ptr<crypto::IProvider> Certificate::provider(bool search)
{
    if (providerCache_) {
        return providerCache_;
    }
    if (auto stored = keyProvInfoProvider(context_)) {
        providerCache_ = std::move(stored);
        return providerCache_;
    }
    if (search) {
        if (const auto key = publicKey()) {
            // A null result leaves the cache empty, so the search runs again on the next such
            // call.
            providerCache_ = searchProvider(*this, key);
            return providerCache_;
        }
    }
    return nullptr;
}

// Reads the container name from the same property that `linkToContainer` writes. None means that
// the property is missing or names no container.
boost::optional<std::wstring> Certificate::container()
{
    if (context_ == nullptr) {
        return boost::none;
    }
    const AlignedBytes property =
        CertGetCertificateContextPropertyEx(context_, CERT_KEY_PROV_INFO_PROP_ID);
    if (property.empty()) {
        return boost::none;
    }
    // The name pointer leads into `property`, hence the copy that is returned.
    const auto *keyInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(property.data());
    if (keyInfo->pwszContainerName == nullptr) {
        return boost::none;
    }
    return std::wstring(keyInfo->pwszContainerName);
}

std::set<boost::shared_ptr<crypto::IProvider>>
Certificate::providers(const boost::weak_ptr<Session> &)
{
    // A single known provider is the whole answer; the matching below is for when `provider(true)`
    // finds none.
    if (!providerCache_) {
        provider(true);
    }
    if (providerCache_) {
        return {providerCache_};
    }
    // This fallback is looser than `searchProvider`: it uses only the subject's tool, ignores
    // case, accepts hardware providers and does not compare algorithms. It can therefore give
    // several candidates, and they are not cached.
    crypto::ProviderSet found;
    if (const auto tool = subjectSignTool()) {
        const std::wstring signTool = lowered(*tool);
        for (const auto &description : crypto::CryptoRegistry::providerInfos()) {
            for (const auto &fragment : description->aliases) {
                if (signTool.find(lowered(fragment)) != std::wstring::npos) {
                    found.insert(boost::make_shared<Provider>(
                        description->type, description->name, boost::none));
                }
            }
        }
    }
    return std::set<boost::shared_ptr<crypto::IProvider>>(found.begin(), found.end());
}

// CryptoAPI counts versions from zero, so an X.509 v3 certificate gives 2. Without a context the
// answer is 0, the same as for v1.
int Certificate::version()
{
    return info() != nullptr ? static_cast<int>(info()->dwVersion) : 0;
}

// The DER bytes, whatever encoding the certificate was built from. `blobToString` sets the limit:
// an encoding above 102400 bytes comes back empty.
std::string Certificate::encoded()
{
    if (context_ == nullptr) {
        return {};
    }
    return blobToString(context_->cbCertEncoded, context_->pbCertEncoded);
}

std::string Certificate::issuer()
{
    return info() != nullptr ? nameToText(context_->dwCertEncodingType, &info()->Issuer)
                             : std::string();
}

std::string Certificate::subject()
{
    return info() != nullptr ? nameToText(context_->dwCertEncodingType, &info()->Subject)
                             : std::string();
}

// Raw bytes in CryptoAPI's order, least significant first: the serial number 0x0102 comes back as
// the bytes 02 01.
std::string Certificate::serialNumber()
{
    return info() != nullptr
               ? blobToString(info()->SerialNumber.cbData, info()->SerialNumber.pbData)
               : std::string();
}

// Follows from the algorithm of the certificate's own public key, not from the algorithm its
// issuer signed it with; that one is in `signatureAlgorithm()`.
std::string Certificate::hashAlgorithm()
{
    const auto key = publicKey();
    return key ? crypto::tools::hashAlgorithm(key->algorithm()) : std::string();
}

// A dotted OID, not a name: "1.2.840.113549.1.1.11" for SHA-256 with RSA.
std::string Certificate::signatureAlgorithm()
{
    if (info() == nullptr || info()->SignatureAlgorithm.pszObjId == nullptr) {
        return {};
    }
    return info()->SignatureAlgorithm.pszObjId;
}

std::string Certificate::friendlyName()
{
    if (context_ == nullptr) {
        return {};
    }
    const AlignedBytes property =
        CertGetCertificateContextPropertyEx(context_, CERT_FRIENDLY_NAME_PROP_ID);
    if (property.empty()) {
        return {};
    }
    // The property's size is in bytes and counts the terminator: "Test" takes 10 bytes, which
    // makes 5 characters here.
    std::wstring text(reinterpret_cast<const wchar_t *>(property.data()),
                      property.size() / sizeof(wchar_t));
    // Cuts at the first terminator. Without one `find` gives npos, and `substr` then keeps the
    // whole text.
    text = text.substr(0, text.find(L'\0'));
    return wideToUtf8(text);
}

// Without a context the result has no entries of its own, while `readNameFields` starts from the
// registry of default fields.
crypto::NameFields Certificate::issuerFields()
{
    return context_ != nullptr && info() != nullptr ? readNameFields(context_, true)
                                                    : crypto::NameFields();
}

crypto::NameFields Certificate::subjectFields()
{
    return context_ != nullptr && info() != nullptr ? readNameFields(context_, false)
                                                    : crypto::NameFields();
}

// Callers have to test for not_a_date_time, which stands for a missing context.
boost::posix_time::ptime Certificate::notBefore()
{
    return info() != nullptr ? toPtime(info()->NotBefore)
                             : boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

boost::posix_time::ptime Certificate::notAfter()
{
    return info() != nullptr ? toPtime(info()->NotAfter)
                             : boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

// None means that the extension is missing, undecodable or without bits, which differs from a
// value of 0.
boost::optional<std::uint16_t> Certificate::keyUsage()
{
    const CERT_EXTENSION *extension = findExtension(info(), kKeyUsageOid);
    if (extension == nullptr || extension->Value.cbData == 0) {
        return boost::none;
    }
    const AlignedBytes decoded =
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, extensionValue(*extension));
    if (decoded.empty()) {
        return boost::none;
    }
    const auto *bits = reinterpret_cast<const CRYPT_BIT_BLOB *>(decoded.data());
    if (bits->cbData == 0 || bits->pbData == nullptr) {
        return boost::none;
    }
    // The first byte goes into the low half and the second, if there is one, into the high half.
    // Digital signature and non-repudiation (0x80 and 0x40) give 0x00C0; a second byte of 0x80,
    // decipher only, makes it 0x80C0.
    std::uint16_t value = bits->pbData[0];
    if (bits->cbData >= 2) {
        value = static_cast<std::uint16_t>(value | (bits->pbData[1] << 8));
    }
    return value;
}

boost::optional<std::wstring> Certificate::subjectSignTool()
{
    const auto bytes = nameValueBytes(info(), kSubjectSignToolOid);
    if (!bytes) {
        return boost::none;
    }
    return std::wstring(reinterpret_cast<const wchar_t *>(bytes->data()),
                        bytes->size() / sizeof(wchar_t));
}

// A present extension with no value gives an empty text, not none, and `searchProvider` then still
// counts the tool as given.
boost::optional<std::wstring> Certificate::issuerSignTool()
{
    const auto bytes = nameValueBytes(info(), kIssuerSignToolOid);
    if (!bytes) {
        return boost::none;
    }
    return utf8ToWide(*bytes);
}

// None means that the certificate has no readable pair of bounds. A bound that is there but does
// not parse comes back as not_a_date_time inside the optional, so both have to be tested.
boost::optional<boost::posix_time::ptime> Certificate::privateKeyNotBefore()
{
    const auto period = privateKeyUsagePeriod(context_, kPrivateKeyPeriodOid);
    return period ? boost::make_optional(period->first) : boost::none;
}

// The second bound of the same pair; the extension is decoded anew on each call.
boost::optional<boost::posix_time::ptime> Certificate::privateKeyNotAfter()
{
    const auto period = privateKeyUsagePeriod(context_, kPrivateKeyPeriodOid);
    return period ? boost::make_optional(period->second) : boost::none;
}

// The usages as dotted OIDs. An empty list stands both for a certificate without usages and for a
// failed call.
std::vector<std::string> Certificate::enhancedKeyUsage()
{
    std::vector<std::string> usages;
    if (context_ == nullptr) {
        return usages;
    }
    DWORD size = 0;
    // The first call only asks for the size, the second fills the buffer.
    if (!wincrypt::CertGetEnhancedKeyUsage(context_, nullptr, &size) || !inLargestBlock(size)) {
        return usages;
    }
    std::string buffer(size, '\0');
    auto *usage = reinterpret_cast<CERT_ENHKEY_USAGE *>(&buffer[0]);
    if (!wincrypt::CertGetEnhancedKeyUsage(context_, usage, &size)) {
        return usages;
    }
    // The identifiers point into `buffer`, so each is copied into the result.
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        if (usage->rgpszUsageIdentifier[i] != nullptr) {
            usages.emplace_back(usage->rgpszUsageIdentifier[i]);
        }
    }
    return usages;
}

// The digest as raw bytes, not as hex text, or none when there is no context or the hashing fails.
boost::optional<std::string> Certificate::thumbprint()
{
    if (context_ == nullptr) {
        return boost::none;
    }
    const auto *encoded = context_->pbCertEncoded;
    const DWORD length = context_->cbCertEncoded;
    DWORD size = 0;
    if (!CryptHashCertificate(encoded, length, nullptr, &size)) {
        BOOST_LOG_TRIVIAL(warning) << "wincrypt: thumbprint: " << GetLastError();
        return boost::none;
    }
    if (!inLargestBlock(size)) {
        BOOST_LOG_TRIVIAL(warning) << "wincrypt: thumbprint: size is 0";
        return boost::none;
    }
    std::string digest(size, '\0');
    if (!CryptHashCertificate(encoded, length, reinterpret_cast<BYTE *>(&digest[0]), &size)) {
        BOOST_LOG_TRIVIAL(warning) << "wincrypt: thumbprint: " << GetLastError();
        return boost::none;
    }
    // The second call sets `size` to the bytes actually written.
    digest.resize(size);
    return digest;
}

// Answers false when there is nothing to install or the container cannot be opened. Once it is
// open, a missing or foreign key, a PIN dialog that does not succeed or a refused write throws
// instead.
bool Certificate::install(const crypto::IProvider &provider, boost::wstring_view container) const
{
    if (container.empty() || context_ == nullptr) {
        return false;
    }
    const Provider bound(provider.type(),
                         toProviderName(provider.name()),
                         std::wstring(container.data(), container.size()));
    DWORD reason = 0;
    // A silent context first, as for a private key: a container whose key needs nothing from
    // the user takes the certificate without a dialog.
    boost::optional<HCRYPTPROV> context;
    context.emplace(bound, CRYPT_SILENT, &reason);
    bool ask = context->failed();
    // Only NTE_SILENT_CONTEXT says that the user's help is needed. With any other failure a dialog
    // would not open the container either.
    if (ask && reason != NTE_SILENT_CONTEXT) {
        return false;
    }
    // A silent context that opens does not prove that the key can be used silently, so the key
    // itself is tried. A container with no key already throws here, before the user is asked for
    // anything.
    if (!ask) {
        HCRYPTKEY probe;
        const DWORD spec = openUserKey(context->value, probe);
        ask =
            !usableSilently(context->value, spec, const_cast<Certificate *>(this)->hashAlgorithm());
    }
    if (ask) {
        // Replaces the silent context, which is released first; without CRYPT_SILENT the provider
        // may show dialogs of its own.
        context.emplace(bound, 0, &reason);
        if (context->failed()) {
            return false;
        }
        // The prompt gets the address of the handle inside `context`, so `context` must not be
        // replaced while the prompt is in use. The cast is needed because this method is const and
        // the prompt takes a mutable certificate.
        const auto prompt = std::make_shared<WincryptAuthHandle>(
            backEndSession(),
            const_cast<Certificate *>(this),
            &context->value,
            wideToUtf8(std::wstring_view(container.data(), container.size())));
        if (prompt->needsPassword() && ui::showPinDialog(prompt) != 0) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    // Opened again on whichever context is in place by now; the probe above belonged to the silent
    // one.
    HCRYPTKEY key;
    const DWORD keySpec = openUserKey(context->value, key);
    // Another key would be bound to this certificate and sign in its name: nothing is
    // written unless the container holds the certificate's own key.
    const AlignedBytes exported = CryptExportPublicKeyInfoEx(context->value, keySpec);
    PublicKey containerKey(exported.as<CERT_PUBLIC_KEY_INFO>());
    PublicKey ownKey(&context_->pCertInfo->SubjectPublicKeyInfo);
    // An empty key value is refused outright, since two empty values would otherwise compare
    // equal. The algorithm is compared as well as the key's bytes.
    if (containerKey.value().empty() || containerKey.value() != ownKey.value()
        || containerKey.algorithm() != ownKey.algorithm()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kContainerNotFound));
    }
    if (!CryptSetKeyParam(key.value, context_->pbCertEncoded)) {
        // The container's public key is the certificate's, but its private key is not.
        if (GetLastError() == NTE_BAD_PUBLIC_KEY) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
        }
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    // The link comes last, so a refused write leaves the context's key property as it was.
    return linkToContainer(provider, container, keySpec);
}

// Stores the provider, container and key spec on the context, where `container()` and
// `keyProvInfoProvider` find them. It does not check that the container exists or holds the right
// key; `install` does that before calling.
bool Certificate::linkToContainer(const crypto::IProvider &provider,
                                  boost::wstring_view container,
                                  unsigned long keySpec) const
{
    if (container.empty() || context_ == nullptr) {
        return false;
    }
    // The structure takes pointers to mutable text, hence local copies, which must live until the
    // property is set.
    std::wstring containerName(container.data(), container.size());
    std::wstring providerName = provider.name();
    CRYPT_KEY_PROV_INFO keyInfo{};
    keyInfo.pwszContainerName = &containerName[0];
    keyInfo.pwszProvName = &providerName[0];
    keyInfo.dwProvType = static_cast<DWORD>(provider.type());
    keyInfo.dwFlags = 0;
    keyInfo.cProvParam = 0;
    keyInfo.rgProvParam = nullptr;
    keyInfo.dwKeySpec = static_cast<DWORD>(keySpec);
    return wincrypt::CertSetCertificateContextProperty(
               context_, CERT_KEY_PROV_INFO_PROP_ID, &keyInfo)
           != FALSE;
}

// The result is engaged on every path: an absent attribute gives an empty text, not none.
boost::optional<std::wstring> nameAttribute(PCCERT_CONTEXT context, bool issuer, const char *oid)
{
    const DWORD flags = issuer ? CERT_NAME_ISSUER_FLAG : 0;
    void *type = const_cast<char *>(oid);
    const DWORD size = wincrypt::CertGetNameStringW(context, flags, type, nullptr, 0);
    std::wstring text;
    if (size != 0) {
        text.assign(size, L'\0');
        wincrypt::CertGetNameStringW(context, flags, type, &text[0], size);
        // The size counts the terminator: "Test" is reported as 5 and cut to 4. For an absent
        // attribute CryptoAPI reports 1, which leaves an empty text.
        text.resize(size - 1);
    }
    return text;
}

std::string nameToText(DWORD encoding, const CERT_NAME_BLOB *name)
{
    const DWORD size = wincrypt::CertNameToStrW(encoding, name, nullptr, 0);
    if (!inLargestBlock(size)) {
        return {};
    }
    std::wstring text(size, L'\0');
    wincrypt::CertNameToStrW(encoding, name, &text[0], size);
    // The terminator is converted along with the text and removed below: "CN=A" has size 5,
    // becomes 5 bytes and ends as 4.
    std::string narrow = wideToCp1251(std::wstring_view(text.data(), size));
    if (!narrow.empty() && narrow.back() == '\0') {
        narrow.pop_back();
    }
    return narrow;
}

crypto::NameFields readNameFields(PCCERT_CONTEXT context, bool issuer)
{
    // The organisation is kept under the unit's key and the title under the postal code's,
    // as the listings have always shown them.
    static const std::pair<const char *, const wchar_t *> fields[] = {
        {"2.5.4.3", L"2.5.4.3"},
        {"2.5.4.4", L"2.5.4.4"},
        {"2.5.4.42", L"2.5.4.42"},
        {"1.2.840.113549.1.9.1", L"1.2.840.113549.1.9.1"},
        {"1.2.643.100.3", L"1.2.643.100.3"},
        {"2.5.4.10", L"2.5.4.11"},
        {"1.2.643.3.131.1.1", L"1.2.643.3.131.1.1"},
        {"1.2.643.3.61.502710.1.7", L"1.2.643.3.61.502710.1.7"},
        {"1.2.643.100.1", L"1.2.643.100.1"},
        {"1.2.643.100.5", L"1.2.643.100.5"},
        {"2.5.4.12", L"2.5.4.17.2"},
    };
    // Starts from a copy of the shared defaults, so keys that the table does not name keep their
    // default entries.
    crypto::NameFields result = crypto::tools::nameFields;
    for (const auto &field : fields) {
        result[field.second] = nameAttribute(context, issuer, field.first);
    }
    return result;
}

// Takes the length from the blob, so zero bytes inside the data are kept.
std::string blobToString(DWORD length, const BYTE *data)
{
    // Binary values of one byte are values (a serial number 5); only texts need two.
    if (length == 0 || length > kLargestBlock || data == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(data), length);
}

boost::shared_ptr<Provider> keyProvInfoProvider(PCCERT_CONTEXT context)
{
    if (context == nullptr) {
        return nullptr;
    }
    // A failure is logged and becomes null, so `provider()` can go on to search by the signing
    // tools.
    try {
        const AlignedBytes property =
            CertGetCertificateContextPropertyEx(context, CERT_KEY_PROV_INFO_PROP_ID);
        if (property.empty()) {
            return nullptr;
        }
        const auto *keyInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(property.data());
        if (keyInfo->pwszProvName == nullptr) {
            return nullptr;
        }
        // Given no container: the result names the provider only, and `container()` answers for
        // the rest.
        return boost::make_shared<Provider>(static_cast<int>(keyInfo->dwProvType),
                                            toProviderName(keyInfo->pwszProvName),
                                            boost::none);
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: search provider metadata in certificate failed, reason: " << error.what();
        return nullptr;
    }
}

// Looks for a software provider whose alias occurs in either signing-tool text and which supports
// the key's algorithm. The comparison is case-sensitive. Exceptions are logged and become null, as
// in `keyProvInfoProvider`.
boost::shared_ptr<crypto::IProvider>
searchProvider(Certificate &certificate, const boost::shared_ptr<crypto::IPublicKey> &key)
{
    try {
        const std::string algorithm = key->algorithm();
        const auto &descriptions = crypto::CryptoRegistry::providerInfos();
        const auto subjectTool = certificate.subjectSignTool();
        const auto issuerTool = certificate.issuerSignTool();
        if (!subjectTool && !issuerTool) {
            return nullptr;
        }
        boost::shared_ptr<crypto::IProvider> result;
        for (const auto &description : descriptions) {
            if (description->hardware != 0) {
                continue;
            }
            for (const auto &fragment : description->aliases) {
                const bool matches =
                    (subjectTool && subjectTool->find(fragment) != std::wstring::npos)
                    || (issuerTool && issuerTool->find(fragment) != std::wstring::npos);
                if (!matches) {
                    continue;
                }
                auto candidate =
                    boost::make_shared<Provider>(description->type, description->name, boost::none);
                // An alias alone is not enough: the registry must list the key's algorithm for
                // this provider, and the provider itself must report some algorithms.
                if (crypto::CryptoRegistry::algorithms(*candidate).count(algorithm) != 0
                    && !candidate->algorithms().empty()) {
                    // The loops do not stop at a match, so the last suitable entry in registry
                    // order wins: if the second and the fifth both fit, the fifth is returned.
                    result = std::move(candidate);
                }
            }
        }
        return result;
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: search provider metadata in certificate "
            << toHex(certificate.serialNumber(), {}, true) << " failed, reason: " << error.what();
        return nullptr;
    }
}

// Gives the start and the end of the private key's validity, in that order, from an extension
// holding a sequence of two times.
boost::optional<std::pair<boost::posix_time::ptime, boost::posix_time::ptime>>
privateKeyUsagePeriod(PCCERT_CONTEXT context, const char *oid)
{
    if (context == nullptr) {
        return boost::none;
    }
    const CERT_EXTENSION *extension = findExtension(context->pCertInfo, oid);
    if (extension == nullptr || extension->Value.cbData == 0) {
        return boost::none;
    }
    const AlignedBytes decoded =
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_SEQUENCE_OF_ANY, extensionValue(*extension));
    if (decoded.empty()) {
        BOOST_LOG_TRIVIAL(info) << "wincrypt: extension " << oid << " can't decode object";
        return boost::none;
    }
    const auto *sequence = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY *>(decoded.data());
    // Either bound may be left out of the extension. A sequence with just one gives none here,
    // since the position no longer tells which bound it is.
    if (sequence->cValue != 2) {
        return boost::none;
    }
    boost::posix_time::ptime ends[2];
    for (DWORD i = 0; i < 2; ++i) {
        const auto &element = sequence->rgValue[i];
        const std::string bytes(reinterpret_cast<const char *>(element.pbData), element.cbData);
        // Each element still has its tag and length bytes in front: 17 bytes, 80 0F and then
        // "20240131120000Z", lose the first two and are read as a time. An element of two bytes or
        // fewer has no content and becomes not_a_date_time.
        ends[i] = parseTime(bytes.size() > 2 ? bytes.substr(2) : std::string());
    }
    return std::make_pair(ends[0], ends[1]);
}

} // namespace orvalen::plugin::wincrypt
