#include "src/installed_providers.h"

#include "crypto/wincrypt/provider.h"

namespace orvalen::plugin {

std::vector<InstalledProvider> enumerateInstalledProviders()
{
    std::vector<InstalledProvider> providers;
    for (const auto &provider : wincrypt::enumerateProviders()) {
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
