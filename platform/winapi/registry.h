#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace orvalen::plugin::winapi {

/// The two views of the machine registry, as 64-bit and 32-bit programs see it.
enum class RegistryView { Native64, Wow32 };

/// The folder of the registry stand-in: `$ORVALEN_REGISTRY_ROOT` when set, else "registry"
/// under `dataDir`. Each view is one INI file there ("registry64.ini", "registry32.ini")
/// whose section names are full key paths ("HKEY_LOCAL_MACHINE\SOFTWARE\...").
boost::filesystem::path registryRoot(const boost::filesystem::path &dataDir);

/// The names of the direct child keys of `key` (a full path, a trailing backslash allowed,
/// compared ignoring ASCII case) in one view. A view that is missing or cannot be read has no
/// keys, nor has a root that is not private (a symbolic link, another user's folder, or one
/// that others may write), which is not read; nothing raises.
std::vector<std::string>
registryChildKeys(const boost::filesystem::path &root, RegistryView view, const std::string &key);

} // namespace orvalen::plugin::winapi
