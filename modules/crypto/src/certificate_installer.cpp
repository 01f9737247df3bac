/*
 * Finds the provider and key container that belong to a certificate, then binds the certificate to
 * them. The search steps share provider_ and container_: a provider once set stays, and a
 * container is replaced only by a matching one in the public key step. The caller chains the
 * steps, from the certificate's own data through its private key to the provider's containers, and
 * each returns at once when the pair is complete. searchData then hands out the result or throws,
 * and installData does the writing.
 */
#include "certificate_installer.h"

#include "crypto/crypto_core/case_folding.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_private_key.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/i_public_key.h"
#include "session/itoken.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

// Written in lower case because checkStoreName folds the name before looking it up: "Root" is
// found as "root" and refused.
const std::set<std::string> caStoreNames = {
    "root", "authroot", "trustedpeople", "trustedpublisher"};

namespace {

constexpr int kProviderNotFound = 30004;
constexpr int kContainerNotFound = 30005;
const std::wstring kAuto = L"auto";

// True for an explicit name only: empty text and "auto" both give false, which leaves the choice
// to the other searches.
bool isNameOrAuto(const std::wstring &name)
{
    return !name.empty() && name != kAuto;
}

/// The last component of a container path: after the last "/" or "\".
std::wstring lastComponent(const std::wstring &path)
{
    // "\\.\DISK\MyKey" gives "MyKey"; a path without a slash comes back whole.
    const auto slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

/// Whether the family code is a prefix of the name, one code byte against one name unit.
bool startsWithFamily(const std::wstring &name, const std::string &family)
{
    if (family.size() > name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < family.size(); ++i) {
        // Going through unsigned char keeps bytes above 0x7F positive: where char is signed, 0xE0
        // would otherwise widen to a negative value and match no name.
        if (name[i] != static_cast<wchar_t>(static_cast<unsigned char>(family[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string serialText(crypto::ICertificate &certificate)
{
    return toHex(certificate.serialNumber(), {}, true);
}

// The certificate must not be null: its serial number is logged straight away.
CertificateInstaller::CertificateInstaller(
    const boost::weak_ptr<Session> &session,
    const boost::shared_ptr<crypto::ICertificate> &certificate,
    boost::string_view store,
    boost::string_view container)
    : session_(session)
    , certificate_(certificate)
    , store_(store.data(), store.size())
{
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for certificate, serial number: "
                            << serialText(*certificate_);
    // The name may arrive in an eight-bit encoding or in UTF-8; either way it is held in
    // Windows-1251 from here on.
    const auto *bytes = reinterpret_cast<const unsigned char *>(container.data());
    requestedContainer_ = detectEncoding(bytes, container.size()) == EightBit
                              ? std::string(container.data(), container.size())
                              : utf8ToCp1251(container);
    // The key used for comparing is the last component in lower case, while container_ receives
    // the whole path: "\\.\DISK\MyKey" gives the key "mykey".
    const std::wstring wide = cp1251ToWide(requestedContainer_);
    containerKey_ = crypto::detail::lowerCase(lastComponent(wide));
    // An explicit name fills container_ now, so later steps mainly have the provider left to find.
    // With "auto" it stays unset.
    if (isNameOrAuto(wide)) {
        searchContainerByValue(wide);
    }
}

bool CertificateInstaller::isAuto() const
{
    return requestedContainer_ == "auto";
}

// Having both values is not enough when a name was asked for: the container must also contain that
// name, ignoring case. For the key "mykey", "\\.\DISK\MyKey" completes the search, while "other"
// lets the next step run. With "auto" any container will do.
bool CertificateInstaller::isComplete() const
{
    return provider_ && container_
           && (isAuto()
               || crypto::detail::lowerCase(*container_).find(containerKey_) != std::wstring::npos);
}

void CertificateInstaller::searchProviderInCertificate()
{
    if (provider_) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for provider in certificate";
    const auto providers = crypto::CryptoRegistry::providers(session_, boost::none);
    // First choice is the provider the certificate itself names. Names are matched by containment
    // without regard to case, so they need not be equal, and the first hit wins.
    if (const auto named = certificate_->provider(true)) {
        for (const auto &each : providers) {
            if (containsIgnoreCase(each->name(), named->name())) {
                provider_ = each;
                return;
            }
        }
    }
    // Second choice is the signing tool written in the certificate, compared with the known
    // aliases. The public key is needed as well, to test the algorithm below.
    const auto signTool = certificate_->subjectSignTool();
    const auto key = certificate_->publicKey();
    if (!signTool || !key) {
        return;
    }
    for (const auto &info : crypto::CryptoRegistry::providerInfos()) {
        bool named = false;
        for (const auto &alias : info->aliases) {
            named = named || signTool->find(alias) != std::wstring::npos;
        }
        if (!named) {
            continue;
        }
        // Hardware entries are accepted without a trial. Others are created without a container
        // and must list the key's algorithm, so an entry whose alias fits but which cannot handle
        // this key is passed over.
        bool serves = info->hardware == 1;
        if (!serves) {
            const auto made =
                crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(
                    info->name, info->type, boost::none));
            serves = made && made->algorithms().count(key->algorithm()) != 0;
        }
        if (!serves) {
            continue;
        }
        // The provider created for the trial is not kept; the one taken is the first of the
        // session's providers with the same type.
        for (const auto &each : providers) {
            if (each->type() == info->type) {
                provider_ = each;
                return;
            }
        }
        // The first entry that fits decides. When no provider has its type, provider_ stays unset
        // and later entries are not tried.
        return;
    }
}

void CertificateInstaller::searchContainerByValue(const std::wstring &name)
{
    if (container_) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for container by value";
    container_ = name;
}

void CertificateInstaller::searchProviderInContainerName(const std::wstring &name)
{
    if (provider_) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for provider in container name";
    if (!isNameOrAuto(name)) {
        return;
    }
    for (const auto &info : crypto::CryptoRegistry::providerInfos()) {
        // The first family code that begins the name settles the type: family "ab" takes "ab12".
        // The search ends there even if no provider of that type is present.
        if (startsWithFamily(name, info->family)) {
            const auto found = crypto::CryptoRegistry::providers(session_, info->type);
            if (!found.empty()) {
                provider_ = *found.begin();
            }
            return;
        }
    }
}

// Writes to the caller's variable and not to container_, so that the caller can weigh the hit
// before adopting it. The name may stand anywhere in the container's name, and the first match is
// taken.
void CertificateInstaller::searchContainerInProviderByContainerName(
    const boost::shared_ptr<crypto::IProvider> &provider,
    const std::wstring &name,
    boost::optional<std::wstring> &container) const
{
    if (container) {
        return;
    }
    BOOST_LOG_TRIVIAL(info)
        << "crypto: search metadata for container in provider by container name";
    if (!provider || !isNameOrAuto(name)) {
        return;
    }
    for (const auto &each : provider->containers()) {
        if (each.find(name) != std::wstring::npos) {
            container = each;
            return;
        }
    }
}

void CertificateInstaller::searchProviderByValue(
    const boost::shared_ptr<crypto::IProvider> &provider)
{
    if (provider_) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for provider by value";
    provider_ = provider;
}

void CertificateInstaller::searchContainerInToken(
    const boost::shared_ptr<crypto::IProvider> &provider,
    boost::optional<std::wstring> &container) const
{
    if (container || !provider) {
        return;
    }
    // For a provider on a device, the device's id stands in as the container when nothing better
    // was found. Other providers leave the value unset.
    if (const auto device = provider->device()) {
        BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for container in token";
        container = utf8ToWide(device->id);
    }
}

CertificateInstaller &CertificateInstaller::searchInCertificate()
{
    if (isComplete()) {
        return *this;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto search metadata in certificate";
    // The order sets the priority: a provider found through the certificate wins over one guessed
    // from the container's name.
    searchProviderInCertificate();
    searchProviderInContainerName(containerKey_);
    // A container named by the request is kept; the certificate's own is read only when none is
    // set.
    if (container_) {
        return *this;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for container in certificate";
    container_ = certificate_->container();
    return *this;
}

CertificateInstaller &CertificateInstaller::searchInCertificatePrivateKey()
{
    if (isComplete()) {
        return *this;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata in certificate private key";
    try {
        const auto key = crypto::CryptoFactory::instance()->create(certificate_);
        const auto provider = key ? key->provider() : nullptr;
        const auto bound = provider ? provider->boundContainer() : boost::none;
        // Both values come from the same key, but each fills only a gap: a container the request
        // named is not replaced by the one bound here.
        if (bound) {
            searchProviderByValue(provider);
            searchContainerByValue(*bound);
        }
    } catch (const std::exception &error) {
        // A failure here counts as nothing found, so the public key search still gets its turn.
        BOOST_LOG_TRIVIAL(warning)
            << "crypto: search metadata in certificate private key failed, reason: "
            << error.what();
    }
    return *this;
}

CertificateInstaller &CertificateInstaller::searchInProvidersByPublicKey()
{
    if (isComplete()) {
        return *this;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata in providers by public key";
    searchProviderInCertificate();
    searchProviderInContainerName(containerKey_);
    // Last source for the provider: the family code in the container name the certificate carries.
    if (const auto named = certificate_->container()) {
        searchProviderInContainerName(*named);
    }
    if (!provider_) {
        return *this;
    }
    const auto candidate = provider_;
    BOOST_LOG_TRIVIAL(info) << "crypto: search metadata for container in provider by public key";
    // Three tries in falling order of certainty: the container matching the certificate, one
    // matching the requested name, then the device's id. Each later try leaves a value already
    // found alone.
    boost::optional<std::wstring> found = candidate->container(*certificate_);
    searchContainerInProviderByContainerName(candidate, containerKey_, found);
    searchContainerInToken(candidate, found);
    // A find that does not match the container already held is dropped, so an explicit name is not
    // swapped for an unrelated container. On a match the provider's spelling replaces the held
    // one.
    if (found && (!container_ || containsIgnoreCase(*container_, *found))) {
        container_ = found;
        searchProviderByValue(candidate);
    }
    return *this;
}

boost::shared_ptr<CertificateInstaller::Data> CertificateInstaller::searchData() const
{
    // Checked before the provider, so when both are missing the caller gets 30005 and not 30004.
    if (!container_) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kContainerNotFound));
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: use container: " << wideToUtf8(*container_);
    if (!provider_) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotFound));
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: use provider: " << wideToUtf8(provider_->name());
    auto data = boost::make_shared<Data>();
    data->provider = provider_;
    data->certificate = certificate_;
    data->container = wideToUtf8(*container_);
    return data;
}

bool installData(const boost::shared_ptr<CertificateInstaller::Data> &data)
{
    // Data without a provider does occur: a csr.db row whose token is not plugged in leads here.
    // addCertificate turns the false into exception 30032.
    if (!data || !data->provider || data->container.empty() || !data->certificate) {
        return false;
    }
    const std::wstring container = utf8ToWide(data->container);
    // On a device the token itself writes the certificate beside its key; otherwise the
    // certificate is installed through the provider. A device without a token object gives false.
    if (const auto device = data->provider->device()) {
        auto *token = const_cast<IToken *>(device->token);
        return token != nullptr && token->addCertificate(*device, *data->certificate, container);
    }
    return data->certificate->install(*data->provider, container);
}

} // namespace orvalen::plugin::module
