/*
 * Keeps the process-wide sets of back-end functions and offers a few helpers built on them. A
 * setter replaces one whole set under a mutex, and a getter returns a shared pointer to the
 * current one, so a caller that is still working with an old set keeps it alive after a
 * replacement. The sets start out empty but are never null: callers test the single function they
 * need, not the set.
 */
#include "crypto/crypto_core/back_ends.h"

#include "crypto/crypto_core/case_folding.h"
#include "crypto/crypto_core/crypto_exception.h"

#include <mutex>

namespace orvalen::plugin::crypto {

namespace {

constexpr int kProviderNotFound = 30004;

struct Registered
{
    std::mutex mutex; // guards the three pointers
    std::shared_ptr<const CryptoApiBackEnd> cryptoApi = std::make_shared<CryptoApiBackEnd>();
    std::shared_ptr<const TokenBackEnd> token = std::make_shared<TokenBackEnd>();
    std::shared_ptr<const ModuleAccess> modules = std::make_shared<ModuleAccess>();
};

Registered &registered()
{
    static Registered instance;
    return instance;
}

} // namespace

void BackEnds::setCryptoApi(CryptoApiBackEnd backEnd)
{
    // The new set is built before the lock is taken, so the mutex covers no more than a pointer
    // assignment; the other two setters do the same.
    auto value = std::make_shared<const CryptoApiBackEnd>(std::move(backEnd));
    const std::lock_guard<std::mutex> lock(registered().mutex);
    registered().cryptoApi = std::move(value);
}

void BackEnds::setToken(TokenBackEnd backEnd)
{
    auto value = std::make_shared<const TokenBackEnd>(std::move(backEnd));
    const std::lock_guard<std::mutex> lock(registered().mutex);
    registered().token = std::move(value);
}

void BackEnds::setModules(ModuleAccess access)
{
    auto value = std::make_shared<const ModuleAccess>(std::move(access));
    const std::lock_guard<std::mutex> lock(registered().mutex);
    registered().modules = std::move(value);
}

std::shared_ptr<const CryptoApiBackEnd> BackEnds::cryptoApi()
{
    const std::lock_guard<std::mutex> lock(registered().mutex);
    return registered().cryptoApi;
}

std::shared_ptr<const TokenBackEnd> BackEnds::token()
{
    const std::lock_guard<std::mutex> lock(registered().mutex);
    return registered().token;
}

std::shared_ptr<const ModuleAccess> BackEnds::modules()
{
    const std::lock_guard<std::mutex> lock(registered().mutex);
    return registered().modules;
}

// None when no lock function is registered; otherwise the registered function decides.
boost::optional<SessionView> BackEnds::lockSession(const boost::weak_ptr<Session> &session)
{
    const auto access = modules();
    if (!access->lock) {
        return boost::none;
    }
    return access->lock(session);
}

std::vector<boost::shared_ptr<IProvider>>
BackEnds::installedCsps(const boost::weak_ptr<Session> &session)
{
    const auto backEnd = cryptoApi();
    if (!backEnd->installedProviders) {
        return {};
    }
    try {
        return backEnd->installedProviders(session);
    } catch (const exception::CryptoException &error) {
        // "No provider found" (30004) means an empty list here, not a failure. Both number and
        // category must agree; every other error goes on to the caller.
        if (error.code() != std::error_code(kProviderNotFound, exception::cryptoCategory())) {
            throw;
        }
        return {};
    }
}

void BackEnds::checkNamedVendor(const boost::weak_ptr<Session> &session, boost::string_view name)
{
    if (name.empty()) {
        return;
    }
    const auto view = lockSession(session);
    if (!view) {
        return;
    }
    // Requests' texts come as UTF-8 or, for store names, in Windows-1251.
    const std::wstring named = detail::lowerCase(detail::decodeName(std::string(name)));
    for (const auto &module : view->tokenModules) {
        if (module.type.empty() || !module.checkLibrary) {
            continue;
        }
        // The vendor is recognised when its type occurs anywhere in the name, both in lower case.
        // The loop goes on after a match, and whatever checkLibrary() throws reaches the caller.
        if (named.find(detail::lowerUtf8(module.type)) != std::wstring::npos) {
            module.checkLibrary();
        }
    }
}

} // namespace orvalen::plugin::crypto
