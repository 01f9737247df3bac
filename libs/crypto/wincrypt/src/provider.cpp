/*
 * Describes a CryptoAPI provider and finds the containers, certificates and public keys it holds.
 * The listing methods open a context for the call, walk it and turn failures into a log entry and
 * an empty result, so callers see fewer items and not an exception. Certificates are read from the
 * containers that containers() names, then linked to their container if they lack one, which is
 * what later lets a private key be found. The installed providers and the table of key algorithms
 * are built once per process, and a public key is cached per object under a mutex.
 */
#include "crypto/wincrypt/provider.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/hash.h"
#include "crypto/wincrypt/public_key.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <cstring>
#include <locale>
#include <vector>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kProviderNotFound = 30004;
// Stands in as the vendor in searchCertificates when the registry does not know the provider's
// name.
constexpr int kTessarinVendor = 3;
constexpr int kCryptoProVendor = 4;
constexpr int kSignalComVendor = 5;

/// The provider types whose version is not asked.
const std::set<int> &versionSkipped()
{
    static const std::set<int> types{PROV_RSA_FULL};
    return types;
}

/// One container that cannot be read is left out of a listing, not the whole provider.
void skippedContainer(const std::wstring &provider,
                      const std::wstring &container,
                      const std::exception &error)
{
    BOOST_LOG_TRIVIAL(warning) << "wincrypt: skip container: "
                               << cp1251ToUtf8(wideToCp1251(container))
                               << ", provider: " << wideToUtf8(provider)
                               << ", reason: " << error.what();
}

// Gives null for a name the registry does not list; callers have to expect that.
boost::shared_ptr<crypto::IProvider::Info> knownInfo(const std::wstring &name)
{
    return crypto::CryptoRegistry::providerInfo(wideToCp1251(name));
}

// Object identifier of rsaEncryption; both certificate listings leave out containers with such
// keys.
constexpr const char *kRsaKeyOid = "1.2.840.113549.1.1.1";

/// One container's certificate, as its key holds it, with what the context says of it.
struct ContainerCertificate
{
    boost::shared_ptr<Certificate> certificate;
    std::wstring uniqueName; ///< PP_UNIQUE_CONTAINER, empty when the provider gives none
    DWORD contextType = 0;   ///< PP_PROVTYPE, 0 when it cannot be read
};

/// Opens a container silently and makes the certificate stored with its key; no
/// certificate when the container cannot be opened or its key holds none.
ContainerCertificate
containerCertificate(const std::wstring &provider, const std::wstring &container, int type)
{
    ContainerCertificate result;
    // The silent flag keeps a listing from raising one dialog per container.
    HCRYPTPROV context(provider, container, static_cast<DWORD>(type), CRYPT_SILENT, nullptr);
    if (context.value == 0) {
        return result;
    }
    // userKeySpec chooses which of the container's two possible keys is asked for its certificate.
    const std::string bytes = keyCertificate(context.value, userKeySpec(context.value));
    if (bytes.empty()) {
        return result;
    }
    result.certificate = boost::make_shared<Certificate>(bytes, crypto::ICertificate::Der);
    result.uniqueName = cp1251ToWide(CryptGetProvParamEx(context.value, PP_UNIQUE_CONTAINER));
    result.contextType = providerType(context.value);
    return result;
}

// A certificate without a public key gives an empty string, which searchCertificates takes as
// "algorithm unknown" and not as a reason to skip it.
std::string keyAlgorithmOf(Certificate &certificate)
{
    const auto key = certificate.publicKey();
    return key ? key->algorithm() : std::string();
}

/// Binds a certificate that names no container to the container it came from.
void bindToContainer(Certificate &certificate,
                     const crypto::IProvider &provider,
                     const std::wstring &uniqueName,
                     const std::wstring &enumeratedName)
{
    // A link the certificate already has is left as it is.
    if (certificate.container()) {
        return;
    }
    // The unique name is preferred; the enumerated one serves when the provider gives none.
    certificate.linkToContainer(provider, uniqueName.empty() ? enumeratedName : uniqueName);
}

/// Whether two provider names are equal, ignoring case under the global locale.
bool sameName(const std::wstring &a, const std::wstring &b)
{
    // Characters are compared one to one, so names of different length cannot match.
    if (a.size() != b.size()) {
        return false;
    }
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ctype.toupper(a[i]) != ctype.toupper(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Without a container the object stands for the provider as a whole, and contextFlags() then opens
// it without access to stored keys.
Provider::Provider(const int &type,
                   const std::wstring &name,
                   const boost::optional<std::wstring> &container)
    : type_(type)
    , name_(toProviderName(name))
    , container_(container)
{}

// Takes type and name from the certificate's provider and throws if it has none. container_ stays
// empty, so the result is not tied to the certificate's own container.
Provider::Provider(const boost::weak_ptr<Session> &, crypto::ICertificate &certificate)
    : type_(0)
{
    const auto provider = certificate.provider(true);
    if (!provider) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotFound));
    }
    type_ = provider->type();
    name_ = toProviderName(provider->name());
}

Provider::~Provider() = default;

// Without a container a verification context is enough: it touches no stored key and shows no
// window. With one, the stored keys must be reachable, so neither flag is set.
unsigned long Provider::contextFlags() const
{
    return container_ ? 0 : CRYPT_VERIFYCONTEXT | CRYPT_SILENT;
}

// Starts from the registry's display name and lets the version reported by the provider override
// it for two vendors. For kCryptoProVendor, version "3.9" has major 3 and takes the fixed text,
// while "5.0" keeps the registry's name. A version that cannot be read also keeps it.
boost::optional<std::string> Provider::description() const
{
    const auto info = knownInfo(name_);
    if (!info) {
        return boost::none;
    }
    std::string text = info->displayName;
    const auto major = majorVersion(version().value_or(std::wstring()));
    if (info->vendor == kSignalComVendor) {
        if (major && *major >= 4) {
            text = "Крипто-КОМ 3.5";
        }
    } else if (info->vendor == kCryptoProVendor) {
        if (major && *major < 5) {
            text = "\"КриптоПро CSP\" версия 4.0";
        }
    }
    return text;
}

boost::optional<std::string> Provider::family() const
{
    const auto info = knownInfo(name_);
    if (!info) {
        return boost::none;
    }
    return info->family;
}

std::set<boost::shared_ptr<crypto::IProvider>>
Provider::providers(const boost::weak_ptr<Session> &) const
{
    // Converted to interface pointers once and then shared by later calls; a provider installed
    // while the process runs does not appear.
    static const std::set<boost::shared_ptr<crypto::IProvider>> listed = [] {
        const auto installed = installedProviders();
        return std::set<boost::shared_ptr<crypto::IProvider>>(installed.begin(), installed.end());
    }();
    return listed;
}

// Walks the provider's containers in two stages: a call without a buffer asks for the needed size,
// then the loop fetches the names. A failed call ends the walk and keeps the names found so far;
// an exception discards them.
std::set<std::wstring> Provider::containers() const
{
    std::set<std::wstring> names;
    try {
        HCRYPTPROV context(*this, contextFlags(), nullptr);
        if (context.value == 0) {
            return names;
        }
        constexpr DWORD first = CRYPT_FIRST | CRYPT_UNIQUE;
        constexpr DWORD next = CRYPT_NEXT | CRYPT_UNIQUE;
        DWORD length = 0;
        if (!CryptGetProvParam(context.value, PP_ENUMCONTAINERS, nullptr, &length, first)
            || length == 0) {
            return names;
        }
        // One buffer for the whole walk: the provider sizes it for its longest name.
        std::vector<char> buffer(length + 1, '\0');
        // The walk begins with CRYPT_FIRST again, because the call above only asked for the size
        // and its name was not received.
        DWORD size = length;
        DWORD flags = first;
        while (CryptGetProvParam(context.value,
                                 PP_ENUMCONTAINERS,
                                 reinterpret_cast<BYTE *>(buffer.data()),
                                 &size,
                                 flags)) {
            // strnlen stops at the buffer's end even if a name comes without a terminator.
            names.insert(cp1251ToWide(std::string(buffer.data(), strnlen(buffer.data(), length))));
            // The call overwrites size with the length it wrote. After the name "abc" it could be
            // 4, and a longer next name would not fit and would end the walk early.
            size = length;
            flags = next;
        }
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider containers failed, provider: " << wideToUtf8(name_);
        return {};
    }
    return names;
}

// Collects identifiers where the algorithm number is in crypto::algorithmIds and the provider's
// own name where it is not, so the set can mix both. An algorithm with neither is dropped.
std::set<std::string> Provider::algorithms() const
{
    std::set<std::string> result;
    try {
        HCRYPTPROV context(*this, contextFlags(), nullptr);
        if (context.value == 0) {
            return result;
        }
        PROV_ENUMALGS record{};
        DWORD size = sizeof record;
        DWORD flags = CRYPT_FIRST;
        while (CryptGetProvParam(
            context.value, PP_ENUMALGS, reinterpret_cast<BYTE *>(&record), &size, flags)) {
            const auto known = crypto::algorithmIds.find(record.aiAlgid);
            if (known != crypto::algorithmIds.end()) {
                result.insert(known->second);
            } else if (record.dwNameLen != 0) {
                result.insert(
                    std::string(record.szName, strnlen(record.szName, sizeof record.szName)));
            }
            // Record, size and flag are set anew each round: the call changes size, and a cleared
            // record keeps no tail of a longer name.
            record = PROV_ENUMALGS{};
            size = sizeof record;
            flags = CRYPT_NEXT;
        }
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider algoritms failed, provider: " << wideToUtf8(name_);
        return {};
    }
    return result;
}

// Lists the certificates stored with the provider's keys, limited to key algorithms the registry
// accepts for it. Unlike searchCertificates, it links them to this provider itself.
std::set<boost::shared_ptr<crypto::ICertificate>> Provider::certificates() const
{
    std::set<boost::shared_ptr<crypto::ICertificate>> result;
    try {
        // The registry fills a known provider's algorithms from the provider on first use:
        // the listing is the same before and after anybody asked for them.
        std::set<std::string> accepted = crypto::CryptoRegistry::algorithms(*this);
        // The erase works on a local copy, so the registry's own set keeps the entry.
        accepted.erase(kRsaKeyOid);
        for (const auto &container : containers()) {
            if (container.empty()) {
                continue;
            }
            // The inner try costs one container on failure; the outer one, for errors outside the
            // loop body, costs the whole listing.
            try {
                auto found = containerCertificate(name_, container, type_);
                if (!found.certificate
                    || accepted.count(keyAlgorithmOf(*found.certificate)) == 0) {
                    continue;
                }
                bindToContainer(*found.certificate, *this, found.uniqueName, container);
                // The set orders by pointer, so the same certificate held in two containers
                // appears twice.
                result.insert(found.certificate);
            } catch (const std::exception &error) {
                skippedContainer(name_, container, error);
            }
        }
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider certificates failed, provider: " << wideToUtf8(name_);
        return {};
    }
    return result;
}

// A wanted certificate that names its container saves opening the others. With no wanted
// certificate, or one without a container, the full list is used.
std::set<std::wstring>
Provider::candidateContainers(const boost::shared_ptr<crypto::ICertificate> &wanted) const
{
    if (wanted) {
        if (auto named = wanted->container()) {
            return {*named};
        }
    }
    return containers();
}

// Without a wanted certificate this returns what the containers hold, apart from RSA keys; with
// one, at most a single match. It does not ask the registry which algorithms are accepted, but
// uses its tables to decide which provider type a certificate is linked to.
std::set<boost::shared_ptr<crypto::ICertificate>>
Provider::searchCertificates(const boost::shared_ptr<crypto::ICertificate> &wanted) const
{
    std::set<boost::shared_ptr<crypto::ICertificate>> result;
    try {
        const auto info = knownInfo(name_);
        const int vendor = info ? info->vendor : kTessarinVendor;
        const auto typeNames = providerNamesOfVendor(vendor);
        const auto &keyTypes = keyAlgorithmProviderTypes();
        for (const auto &container : candidateContainers(wanted)) {
            if (container.empty()) {
                continue;
            }
            try {
                auto found = containerCertificate(name_, container, type_);
                if (!found.certificate) {
                    continue;
                }
                const std::string algorithm = keyAlgorithmOf(*found.certificate);
                if (algorithm == kRsaKeyOid) {
                    continue;
                }
                // Serial numbers are unique per issuer only: another authority's certificate
                // with the same serial is not the wanted one.
                if (wanted
                    && (wanted->serialNumber() != found.certificate->serialNumber()
                        || wanted->issuer() != found.certificate->issuer())) {
                    continue;
                }
                if (!found.certificate->container()) {
                    // The provider type comes from the best source at hand: the vendor's entry for
                    // the key algorithm, else the type the open context reported, else type_. So
                    // context type 80 gives 80 without an entry, but an entry of 81 wins over it.
                    int type =
                        found.contextType != 0 ? static_cast<int>(found.contextType) : type_;
                    const auto ofVendor = keyTypes.find(vendor);
                    if (!algorithm.empty() && ofVendor != keyTypes.end()) {
                        const auto entry = ofVendor->second.find(algorithm);
                        if (entry != ofVendor->second.end()) {
                            type = entry->second;
                        }
                    }
                    // Type and name must belong together, so the vendor's registered name for the
                    // chosen type is used; name_ remains for a type without one.
                    const auto typeName = typeNames.find(type);
                    const Provider owner(type,
                                         typeName != typeNames.end() ? typeName->second : name_,
                                         boost::none);
                    bindToContainer(*found.certificate, owner, found.uniqueName, container);
                }
                result.insert(found.certificate);
                // One match is enough, and the remaining containers are not opened.
                if (wanted) {
                    return result;
                }
            } catch (const std::exception &error) {
                skippedContainer(name_, container, error);
            }
        }
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider certificates failed, provider: " << wideToUtf8(name_);
        return {};
    }
    return result;
}

// Keeps the key after the first success. A failure is not remembered, so the next call tries
// again. The mutex is held during the CryptoAPI calls, so parallel callers wait and share one
// result.
boost::shared_ptr<crypto::IPublicKey> Provider::publicKey() const
{
    const std::lock_guard<std::mutex> lock(publicKeyMutex_);
    if (publicKey_) {
        return publicKey_;
    }
    try {
        // contextFlags() would not do here: for an object without a container it asks for a
        // verification context, which gives no access to stored keys.
        HCRYPTPROV context(*this, CRYPT_SILENT, nullptr);
        if (context.value != 0) {
            const DWORD spec = userKeySpec(context.value);
            const AlignedBytes info = CryptExportPublicKeyInfoEx(context.value, spec);
            if (!info.empty()) {
                publicKey_ = boost::make_shared<PublicKey>(
                    reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info.data()));
            }
        }
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt:  get provider public key failed, provider: " << wideToUtf8(name_);
        return nullptr;
    }
    return publicKey_;
}

// A provider reached through CryptoAPI has no cryptoki device to offer.
boost::shared_ptr<cryptoki::Device> Provider::device() const
{
    return nullptr;
}

// PrivateKey uses this to get a certificate linked to a container when its own cannot be opened. A
// null argument matches without a filter and gives whichever pointer sorts first.
boost::shared_ptr<crypto::ICertificate>
Provider::findCertificate(const boost::shared_ptr<crypto::ICertificate> &certificate) const
{
    const auto found = searchCertificates(certificate);
    return found.empty() ? nullptr : *found.begin();
}

boost::shared_ptr<crypto::IHash>
Provider::hash(const boost::shared_ptr<crypto::ICertificate> &certificate,
               boost::string_view algorithm) const
{
    // With a certificate the hash is built from it; otherwise from this provider.
    if (certificate) {
        return boost::make_shared<Hash>(certificate, algorithm);
    }
    return boost::make_shared<Hash>(*this, algorithm);
}

// Finds a certificate's container by comparing public keys, for use when the certificate itself
// names none. Containers are tried in name order and the first equal key wins. containerPublicKey
// may open a container without the silent flag, so this search can bring up a provider window.
boost::optional<std::wstring> Provider::container(const crypto::ICertificate &certificate) const
{
    const auto key = const_cast<crypto::ICertificate &>(certificate).publicKey();
    // An empty value must not reach the comparison, where it would equal another empty one.
    if (!key || key->value().empty()) {
        return boost::none;
    }
    BOOST_LOG_TRIVIAL(info) << "wincrypt: try provider, name: " << wideToUtf8(name_);
    for (const auto &name : containers()) {
        BOOST_LOG_TRIVIAL(info) << "wincrypt: try container: " << cp1251ToUtf8(wideToCp1251(name));
        // The same provider bound to one container, so that the key read next comes from that
        // container.
        const Provider bound(type_, toProviderName(name_), name);
        const auto candidate = containerPublicKey(bound);
        if (!candidate) {
            continue;
        }
        BOOST_LOG_TRIVIAL(info) << "wincrypt: try container public key: "
                                << toHex(candidate->value(), {}, true);
        if (candidate->value() == key->value()) {
            BOOST_LOG_TRIVIAL(info)
                << "wincrypt: found certificate container: " << cp1251ToUtf8(wideToCp1251(name));
            return name;
        }
    }
    return boost::none;
}

boost::optional<std::wstring> Provider::version() const
{
    if (versionSkipped().count(type_) != 0) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider version skipped, provider: " << wideToUtf8(name_);
        return boost::none;
    }
    try {
        HCRYPTPROV context(*this, contextFlags(), nullptr);
        if (context.value == 0) {
            return boost::none;
        }
        DWORD version = 0;
        DWORD size = sizeof version;
        if (!CryptGetProvParam(
                context.value, PP_VERSION, reinterpret_cast<BYTE *>(&version), &size, 0)) {
            return boost::none;
        }
        // The low 16 bits hold the version, major in the upper byte and minor in the lower: 0x050C
        // becomes "5.12".
        return std::to_wstring((version >> 8) & 0xFF) + L"." + std::to_wstring(version & 0xFF);
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider version failed, provider: " << wideToUtf8(name_);
        return boost::none;
    }
}

// Asks the system afresh on each call; installedProviders() keeps the first answer.
InstalledProviders enumerateProviders()
{
    InstalledProviders providers;
    for (const auto &entry : CryptEnumProvidersEx()) {
        providers.insert(
            boost::make_shared<Provider>(static_cast<int>(entry.first), entry.second, boost::none));
    }
    return providers;
}

InstalledProviders installedProviders()
{
    static const InstalledProviders installed = enumerateProviders();
    return installed;
}

// Reads the leading digits: "5.0" gives 5, while an empty text or "v5" gives none.
boost::optional<unsigned long> majorVersion(const std::wstring &version)
{
    std::size_t digits = 0;
    while (digits < version.size() && version[digits] >= L'0' && version[digits] <= L'9') {
        ++digits;
    }
    // Nine digits fit an unsigned long of 32 bits, as 999999999 is below 4294967295; ten might
    // not, and stoul would throw.
    if (digits == 0 || digits > 9) {
        return boost::none;
    }
    return std::stoul(version.substr(0, digits));
}

// Looks among the providers found at first use, ignoring case. PrivateKey::sign relies on the null
// result to tell that a provider is not installed.
boost::shared_ptr<Provider> findProvider(const std::wstring &name)
{
    if (name.empty()) {
        return nullptr;
    }
    for (const auto &provider : installedProviders()) {
        if (sameName(provider->name(), name)) {
            return provider;
        }
    }
    return nullptr;
}

// Copies by length, since a view need not end in a terminator.
std::wstring toProviderName(boost::wstring_view name)
{
    return std::wstring(name.data(), name.size());
}

// Returns the first spec under which the container has a key, exchange before signature. With
// neither it still answers AT_KEYEXCHANGE, so callers must be ready for the next call on that key
// to fail.
DWORD userKeySpec(::HCRYPTPROV context)
{
    for (const DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        HCRYPTKEY key;
        if (CryptGetUserKey(context, spec, &key.value)) {
            return spec;
        }
        // Clears whatever the failed call left, so the wrapper has no handle to destroy.
        key.value = 0;
    }
    return AT_KEYEXCHANGE;
}

// An empty result means that there is no key under this spec or that no certificate came with it;
// containerCertificate treats both as nothing to list.
std::string keyCertificate(::HCRYPTPROV context, DWORD keySpec)
{
    HCRYPTKEY key;
    if (!CryptGetUserKey(context, keySpec, &key.value)) {
        key.value = 0;
        return {};
    }
    return CryptGetKeyParamEx(key.value);
}

boost::shared_ptr<crypto::IPublicKey> containerPublicKey(const crypto::IProvider &provider)
{
    // Silent first, then with windows allowed. The second pass is reached when the context did not
    // open, when the key came back empty, or when the provider said that it needs the user;
    // another error ends the search.
    for (const DWORD flags : {DWORD{CRYPT_SILENT}, DWORD{0}}) {
        try {
            HCRYPTPROV context(provider, flags, nullptr);
            if (context.value == 0) {
                continue;
            }
            const AlignedBytes info =
                CryptExportPublicKeyInfoEx(context.value, userKeySpec(context.value));
            if (!info.empty()) {
                return boost::make_shared<PublicKey>(
                    reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info.data()));
            }
        } catch (const std::exception &) {
            if (GetLastError() == NTE_SILENT_CONTEXT) {
                // In the second pass this simply ends the loop, and null is returned.
                continue;
            }
            BOOST_LOG_TRIVIAL(warning) << "wincrypt: get provider public key failed, provider: "
                                       << wideToUtf8(provider.name());
            return nullptr;
        }
    }
    return nullptr;
}

// Maps vendor, then key algorithm, to provider type. It is built once, at first use, so a later
// change in the registry would not show.
const std::map<int, std::map<std::string, int>> &keyAlgorithmProviderTypes()
{
    static const std::map<int, std::map<std::string, int>> table = [] {
        std::map<int, std::map<std::string, int>> types;
        for (const auto &info : crypto::CryptoRegistry::providerInfos()) {
            for (const auto &oid : info->oids) {
                // If a vendor lists one algorithm under two types, the later entry replaces the
                // earlier.
                types[info->vendor][oid] = info->type;
            }
        }
        return types;
    }();
    return table;
}

std::map<int, std::wstring> providerNamesOfVendor(int vendor)
{
    std::map<int, std::wstring> names;
    for (const auto &info : crypto::CryptoRegistry::providerInfos()) {
        if (info->vendor == vendor) {
            // emplace keeps the first name registered for a type, unlike the table above, where
            // the last entry stays.
            names.emplace(info->type, info->name);
        }
    }
    return names;
}

boost::shared_ptr<Provider> makeProvider(int type, const std::wstring &name)
{
    return boost::make_shared<Provider>(type, name, boost::none);
}

} // namespace orvalen::plugin::wincrypt
