#pragma once

#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace orvalen::plugin {

/// A cryptographic service provider that CryptoAPI lists on the machine.
struct InstalledProvider
{
    /// The name as CryptoAPI reports it.
    std::wstring name;
    /// The product text of the provider (the known-provider table's, after its version);
    /// none for a provider outside the table.
    boost::optional<std::string> description;
};

/// Asks CryptoAPI now for every installed provider, by type and then name; none without
/// CryptoAPI.
std::vector<InstalledProvider> enumerateInstalledProviders();

/// The installed providers as the first successful enumeration of this process found them;
/// the list is not refreshed later. Hands out a copy; safe from any thread.
std::vector<InstalledProvider> installedProviders();

} // namespace orvalen::plugin
