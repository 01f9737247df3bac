#include "crypto/wincrypt/provider.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/wincrypt/hash.h"
#include "crypto/wincrypt/public_key.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/encoding.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <cstring>
#include <locale>
#include <vector>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kProviderNotFound = 30004;
constexpr int kPrivateKeyNotFound = 30001;
constexpr int kTessarinVendor = 3;
constexpr int kCryptoProVendor = 4;
constexpr int kSignalComVendor = 5;

/// The provider types whose version is not asked.
const std::set<int> &versionSkipped()
{
    static const std::set<int> types{PROV_RSA_FULL};
    return types;
}

boost::shared_ptr<crypto::IProvider::Info> knownInfo(const std::wstring &name)
{
    return crypto::CryptoRegistry::providerInfo(wideToCp1251(name));
}

/// The key spec of a context's key: the exchange key, else the signature key, else the
/// exchange key.
DWORD userKeySpec(::HCRYPTPROV context)
{
    for (const DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        HCRYPTKEY key;
        if (CryptGetUserKey(context, spec, &key.value)) {
            return spec;
        }
        key.value = 0;
    }
    return AT_KEYEXCHANGE;
}

/// Whether two provider names are equal, ignoring case under the global locale.
bool sameName(const std::wstring &a, const std::wstring &b)
{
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

Provider::Provider(const int &type,
                   const std::wstring &name,
                   const boost::optional<std::wstring> &container)
    : type_(type)
    , name_(toProviderName(name))
    , container_(container)
{}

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

unsigned long Provider::contextFlags() const
{
    return container_ ? 0 : CRYPT_VERIFYCONTEXT | CRYPT_SILENT;
}

boost::optional<std::string> Provider::description() const
{
    const auto info = knownInfo(name_);
    if (!info) {
        return boost::none;
    }
    std::string text = info->displayName;
    if (info->vendor == kSignalComVendor) {
        const std::wstring version = this->version().value_or(std::wstring());
        if (!version.empty() && version.front() >= L'4') {
            text = "Крипто-КОМ 3.5";
        }
    } else if (info->vendor == kCryptoProVendor) {
        const std::wstring version = this->version().value_or(std::wstring());
        if (!version.empty() && version.front() < L'5') {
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
    static const std::set<boost::shared_ptr<crypto::IProvider>> listed = [] {
        const auto installed = installedProviders();
        return std::set<boost::shared_ptr<crypto::IProvider>>(installed.begin(), installed.end());
    }();
    return listed;
}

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
        DWORD size = length;
        DWORD flags = first;
        while (CryptGetProvParam(context.value,
                                 PP_ENUMCONTAINERS,
                                 reinterpret_cast<BYTE *>(buffer.data()),
                                 &size,
                                 flags)) {
            names.insert(cp1251ToWide(std::string(buffer.data(), strnlen(buffer.data(), length))));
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

std::set<boost::shared_ptr<crypto::ICertificate>> Provider::certificates() const
{
    return {};
}

boost::shared_ptr<crypto::IPublicKey> Provider::publicKey() const
{
    const std::lock_guard<std::mutex> lock(publicKeyMutex_);
    if (publicKey_) {
        return publicKey_;
    }
    try {
        HCRYPTPROV context(*this, CRYPT_SILENT, nullptr);
        if (context.value != 0) {
            const DWORD spec = userKeySpec(context.value);
            const std::string info = CryptExportPublicKeyInfoEx(context.value, spec);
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

boost::shared_ptr<cryptoki::Device> Provider::device() const
{
    return nullptr;
}

boost::shared_ptr<crypto::ICertificate>
Provider::findCertificate(const boost::shared_ptr<crypto::ICertificate> &) const
{
    return nullptr;
}

boost::shared_ptr<crypto::IHash>
Provider::hash(const boost::shared_ptr<crypto::ICertificate> &certificate,
               boost::string_view algorithm) const
{
    if (certificate) {
        // The hash of a certificate lives in the context of the certificate's private key,
        // which this back end does not open yet.
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
    }
    return boost::make_shared<Hash>(*this, algorithm);
}

boost::optional<std::wstring> Provider::container(const crypto::ICertificate &) const
{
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
        return std::to_wstring((version >> 8) & 0xFF) + L"." + std::to_wstring(version & 0xFF);
    } catch (const std::exception &) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: get provider version failed, provider: " << wideToUtf8(name_);
        return boost::none;
    }
}

InstalledProviders installedProviders()
{
    static const InstalledProviders installed = [] {
        InstalledProviders providers;
        for (const auto &entry : CryptEnumProvidersEx()) {
            providers.insert(boost::make_shared<Provider>(
                static_cast<int>(entry.first), entry.second, boost::none));
        }
        return providers;
    }();
    return installed;
}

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

std::wstring toProviderName(boost::wstring_view name)
{
    return std::wstring(name.data(), name.size());
}

boost::shared_ptr<Provider> makeProvider(int type, const std::wstring &name)
{
    return boost::make_shared<Provider>(type, name, boost::none);
}

} // namespace orvalen::plugin::wincrypt
