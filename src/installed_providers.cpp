#include "src/installed_providers.h"

#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/system_exception.h"
#include "shared/encoding.h"
#include "wincrypt/wincrypt.h"

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cstring>

namespace orvalen::plugin {

namespace {

/// None at the normal end of the list; any other failure raises with the thread's last error.
boost::optional<std::string> endOfListOrRaise()
{
    if (GetLastError() == ERROR_NO_MORE_ITEMS) {
        return boost::none;
    }
    BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
}

/// The name of the provider at `index` (Windows-1251), or none past the end of the list.
boost::optional<std::string> providerNameAt(DWORD index)
{
    DWORD type = 0;
    DWORD size = 0;
    if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
        return endOfListOrRaise();
    }
    for (;;) {
        std::string name(size, '\0');
        DWORD length = size;
        if (CryptEnumProvidersA(index, nullptr, 0, &type, &name[0], &length)) {
            name.resize(::strnlen(name.data(), std::min<std::size_t>(length, name.size())));
            return name;
        }
        // The list changed between the two calls and the name grew: read again with its size.
        if (GetLastError() != ERROR_MORE_DATA || length <= size) {
            return endOfListOrRaise();
        }
        size = length;
    }
}

} // namespace

std::vector<InstalledProvider> enumerateInstalledProviders()
{
    std::vector<InstalledProvider> providers;
    for (DWORD index = 0;; ++index) {
        const auto name = providerNameAt(index);
        if (!name) {
            break;
        }
        InstalledProvider provider;
        provider.name = cp1251ToWide(*name);
        if (const auto info = crypto::CryptoRegistry::providerInfo(wideToUtf8(provider.name))) {
            provider.description = info->displayName;
        }
        providers.push_back(std::move(provider));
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
