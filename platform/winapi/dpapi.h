#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>
#include <string_view>

/// Per-user data protection in place of the Windows CryptProtectData/CryptUnprotectData
/// pair: data is sealed with AES-256-GCM under a random key that belongs to the current user
/// and is kept in a mode-0600 file of the user's data folder. There is no built-in key; the
/// key file is made on first use and never replaced. A key folder that is not private (a
/// symbolic link, another user's, or writable by others) is neither read nor written.
namespace orvalen::plugin::winapi {

/// The user's key file: "$XDG_DATA_HOME/orvalen-plugin/protection.key" (XDG_DATA_HOME
/// defaulting to "$HOME/.local/share").
boost::filesystem::path userProtectionKeyFile();

/// Seals `data` for the current user. Throws std::runtime_error when the key cannot be made
/// or read or the cipher fails.
std::string protectData(std::string_view data);

/// Opens what `protectData` sealed. Empty when the blob is not one of ours, was changed, or
/// was sealed under another key; never throws for bad input. The opened bytes are made in
/// the one buffer that is handed back (a failed opening wipes it), so a caller that keeps
/// secrets moves it into a wiping buffer at once.
std::optional<std::string> unprotectData(std::string_view blob);

/// The same with an explicit key file (tests, and callers that keep their own).
std::string protectData(std::string_view data, const boost::filesystem::path &keyFile);
std::optional<std::string> unprotectData(std::string_view blob,
                                         const boost::filesystem::path &keyFile);

} // namespace orvalen::plugin::winapi
