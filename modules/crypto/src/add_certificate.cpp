#include "certificate_changes.h"
#include "certificate_installer.h"
#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/case_folding.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/cryptoki/device_walk.h"
#include "csr_store.h"
#include "session/itoken.h"
#include "shared/encoding.h"
#include "shared/path_registry.h"
#include "shared/text_tools.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

namespace {

constexpr int kNoPublicKey = 30002;
constexpr int kNoStoreName = 30013;
constexpr int kNoCertificate = 30014;
constexpr int kStoreNotFound = 30010;
constexpr int kStoreLocked = 30026;
constexpr int kInstallFailed = 30032;
constexpr int kNotOnThisToken = 30035;
constexpr int kAlreadyOnToken = 30031;

using Data = CertificateInstaller::Data;

/// The CSP row's container must hold the certificate's key: a row of an older request for
/// the same key text, or a container since replaced, must not receive it.
bool holdsKey(const csr::Location &row, const std::string &keyValue)
{
    const auto bound =
        crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(
            row.providerName, static_cast<int>(row.providerType), utf8ToWide(row.container)));
    const auto key = bound ? bound->publicKey() : nullptr;
    return key && key->value() == keyValue;
}

/// The token of a csr.db row and its provider; no provider when the token is not plugged in
/// (the installation then fails) and none when the row's container no longer holds the key.
/// The errors of the token's library (30042, 30043, its own) reach the caller: the row says
/// where the key lives, so no other place is searched.
boost::shared_ptr<Data> tokenData(const boost::weak_ptr<Session> &session,
                                  const csr::Location &row,
                                  const boost::shared_ptr<crypto::ICertificate> &target)
{
    auto data = boost::make_shared<Data>();
    data->certificate = target;
    data->container = row.container;
    if (const auto device = cryptoki::findDevice(session, wideToUtf8(row.providerName))) {
        // The row's container must still hold the certificate's key on the token.
        const auto tokens = crypto::BackEnds::token();
        if (!tokens->containerHoldsKey
            || !tokens->containerHoldsKey(*device, row.container, *target)) {
            return nullptr;
        }
        data->provider =
            crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(device));
    }
    return data;
}

/// The CSP of a csr.db row; none when the row's container no longer holds the key.
boost::shared_ptr<Data> cspData(const csr::Location &row,
                                const std::string &keyValue,
                                const boost::shared_ptr<crypto::ICertificate> &target)
{
    if (!holdsKey(row, keyValue)) {
        return nullptr;
    }
    auto data = boost::make_shared<Data>();
    data->certificate = target;
    data->container = row.container;
    data->provider = crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(
        row.providerName, static_cast<int>(row.providerType), boost::none));
    return data;
}

/// The oldest csr.db row of the key text; none without one or when csr.db cannot be read.
boost::optional<csr::Location> recordedRow(const std::string &key)
{
    try {
        if (boost::filesystem::exists(PathRegistry::csrDatabaseFile())) {
            return csr::lookUp(key);
        }
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: bd failed, reason: " << error.what();
    }
    return boost::none;
}

/// Where csr.db says the key lives; none without a usable row.
boost::shared_ptr<Data> recordedData(const boost::weak_ptr<Session> &session,
                                     const boost::shared_ptr<crypto::ICertificate> &target)
{
    const std::string keyValue = target->publicKey()->value();
    const std::string key = csr::publicKeyText(keyValue);
    const auto row = recordedRow(key);
    if (!row) {
        return nullptr;
    }
    boost::shared_ptr<Data> data;
    if (row->providerType == 0) {
        // Not caught: the row names the key's token, so its library's error is the answer.
        data = tokenData(session, *row, target);
    } else {
        try {
            data = cspData(*row, keyValue, target);
        } catch (const std::exception &error) {
            BOOST_LOG_TRIVIAL(warning) << "crypto: bd failed, reason: " << error.what();
            return nullptr;
        }
    }
    if (data) {
        BOOST_LOG_TRIVIAL(info) << "crypto: found csrData:\n"
                                << "publicKey: " << key << "\n"
                                << "container: " << row->container << "\n"
                                << "providerName: " << wideToUtf8(row->providerName);
    }
    return data;
}

/// The store's name as the registry knows stores, in Windows-1251. CryptoException 30010
/// for a name that is not UTF-8 text or holds characters Windows-1251 cannot write: the
/// conversion would drop bytes and so name another store.
std::string registryStoreName(boost::string_view store)
{
    std::string converted = utf8ToCp1251(store);
    if (!isWellFormedUtf8(store) || cp1251ToUtf8(converted) != store) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kStoreNotFound));
    }
    return converted;
}

/// The token checks: a token key goes only into the token's own store (named in UTF-8, as
/// the token holds its names), once.
void checkToken(const Data &data, int storeType, boost::string_view store)
{
    const auto device = data.provider ? data.provider->device() : nullptr;
    if (!device) {
        return;
    }
    if (storeType != crypto::ICertificateStore::Device) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kStoreLocked));
    }
    if (!device->matches(store, true)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNotOnThisToken));
    }
    if (auto *token = const_cast<IToken *>(device->token)) {
        // The token's look-up hides certificates of RSA keys; their container still tells
        // that a copy is there.
        const auto copy = token->findCertificate(*device, *data.certificate);
        const auto container =
            copy ? copy->container() : token->findContainer(*device, *data.certificate, nullptr);
        if (container && !container->empty()) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAlreadyOnToken));
        }
    }
}

} // namespace

void checkStoreName(boost::string_view store)
{
    if (store.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoStoreName));
    }
    const std::string name(store.data(), store.size());
    if (caStoreNames.count(wideToUtf8(crypto::detail::lowerCp1251(name))) != 0) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(
            crypto::exception::CryptoException(kStoreLocked), cp1251ToUtf8(name)));
    }
}

std::string addCertificate(const boost::weak_ptr<Session> &session,
                           const boost::shared_ptr<crypto::ICertificate> &certificate,
                           boost::string_view store,
                           boost::string_view container,
                           boost::string_view friendlyName)
{
    if (!certificate) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoCertificate));
    }
    const auto key = certificate->publicKey();
    if (!key || key->value().empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoPublicKey));
    }
    const std::string storeName = registryStoreName(store);
    checkStoreName(storeName);
    const auto target = crypto::CryptoRegistry::store(session, storeName);
    if (!target) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kStoreNotFound));
    }
    const int storeType = target->type();

    auto installed = certificate;
    if (storeType != crypto::ICertificateStore::Device) {
        if (const auto copy = target->findCertificate(*certificate)) {
            installed = copy;
            const std::string serial = serialText(*certificate);
            BOOST_LOG_TRIVIAL(info) << "crypto: found certificate " << serial << " in store "
                                    << cp1251ToUtf8(storeName);
            if (const auto known = copy->container()) {
                BOOST_LOG_TRIVIAL(info) << "crypto: found container " << wideToUtf8(*known)
                                        << " for certificate " << serial;
            }
        }
    }
    if (!friendlyName.empty()) {
        crypto::tools::setFriendlyName(installed, friendlyName);
    }
    if (container.empty()) {
        target->addCertificate(*installed);
        return {};
    }

    auto data = recordedData(session, installed);
    if (!data) {
        CertificateInstaller installer(session, installed, storeName, container);
        installer.searchInCertificate()
            .searchInCertificatePrivateKey()
            .searchInProvidersByPublicKey();
        data = installer.searchData();
    }
    checkToken(*data, storeType, store);
    try {
        if (!installData(data)) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    } catch (const crypto::exception::SystemException &error) {
        BOOST_LOG_TRIVIAL(error) << "Certificate installation failed: " << error.what();
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kInstallFailed));
    }

    // A token's own store already holds what the token write placed there.
    const bool written = storeType == crypto::ICertificateStore::Device && data->provider
                         && containsIgnoreCase(utf8ToWide(target->name()), data->provider->name());
    if (!written) {
        target->addCertificate(*data->certificate);
    }
    return data->container;
}

} // namespace orvalen::plugin::module
