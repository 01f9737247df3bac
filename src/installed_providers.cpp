#include "src/installed_providers.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/wincrypt/provider.h"

#include <boost/log/trivial.hpp>

namespace orvalen::plugin {

std::vector<InstalledProvider> enumerateInstalledProviders()
{
    std::vector<InstalledProvider> providers;
    wincrypt::InstalledProviders listed;
    try {
        listed = wincrypt::enumerateProviders();
    } catch (const crypto::exception::CryptoException &error) {
        // A machine without CryptoAPI has no providers to record.
        BOOST_LOG_TRIVIAL(warning) << "no CryptoAPI providers: " << error.what();
        return providers;
    }
    for (const auto &provider : listed) {
        // The back end's own text: it follows the provider's version as well as its name.
        providers.push_back(InstalledProvider{provider->name(), provider->description()});
    }
    return providers;
}

std::vector<InstalledProvider> installedProviders()
{
    // A first enumeration that raises leaves the list unset, so the next call asks again.
    static const std::vector<InstalledProvider> providers = enumerateInstalledProviders();
    return providers;
}

} // namespace orvalen::plugin
