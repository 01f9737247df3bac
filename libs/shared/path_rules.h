#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <string>

#include <sys/types.h>

namespace orvalen::plugin::path_rules {

// The decisions of the path registry, free of the process-wide caching so that each can be
// tested on its own. `PathRegistry` feeds them the real program location, folders and files.

/// True when `text` begins with `prefix`, compared byte by byte (case-sensitive); a text
/// shorter than the prefix does not match.
bool startsWith(const std::string &text, const std::string &prefix);

/// The data folder's name for the program at `programLocation`: "./OrvalenPluginData" or
/// "./CivoraPluginData" when the executable's name begins with "orvalen" or "civora", else the
/// name of the folder that holds the program.
boost::filesystem::path dataDirName(const boost::filesystem::path &programLocation);

/// True when `inner` lies inside `outer` or is `outer`: every element of `outer` (root, then
/// each folder name) equals the element of `inner` at the same place, compared exactly. A
/// trailing separator is no element; an empty `outer` contains nothing.
bool isInside(const boost::filesystem::path &inner, const boost::filesystem::path &outer);

/// True when the program was installed for one user: its folder lies inside the user's
/// application-data folder, or the executable's name begins with "plugin".
bool isPerUserInstall(const boost::filesystem::path &programLocation,
                      const boost::filesystem::path &userAppDataDir);

/// The data folder as the system computes it: beside the program folder for a per-user
/// installation, in the common application-data folder otherwise.
boost::filesystem::path dataDir(const boost::filesystem::path &programLocation,
                                const boost::filesystem::path &userAppDataDir,
                                const boost::filesystem::path &commonAppDataDir);

/// The user's own data folder, used when the computed one cannot be created or written or
/// breaks the private-folder rule: the edition's "civora-plugin" (an executable whose name
/// begins with "civora") or "orvalen-plugin" in the user's application-data folder.
boost::filesystem::path fallbackDataDir(const boost::filesystem::path &programLocation,
                                        const boost::filesystem::path &userAppDataDir);

/// The folder the modules are searched in: "./modules" of the program folder when it exists.
boost::filesystem::path modulesDir(const boost::filesystem::path &thisDir,
                                   bool modulesFolderExists);

/// Whether the user's style file is to be replaced by the shipped one, from the first lines of
/// both (none for the default when it cannot be read, none for the user's when it is missing).
/// Nothing is replaced while the shipped file cannot be read; a missing user file, or one whose
/// first line differs, is replaced.
bool styleNeedsRefresh(const boost::optional<std::string> &defaultFirstLine,
                       const boost::optional<std::string> &userFirstLine);

/// Where the private temporary folder lies: "orvalen-plugin/tmp" in `cacheHome`
/// ($XDG_CACHE_HOME) when that is an absolute path, else in ".cache" of `home`; an empty path
/// when neither is absolute. A folder on disk, never the small memory-backed runtime folder.
boost::filesystem::path tempDirLocation(const std::string &cacheHome, const std::string &home);

/// True when the created-by-us form of a private folder holds: `folder` itself (not a symbolic
/// link) is a folder owned by `uid` that nobody else may enter.
bool isPrivateFolder(const boost::filesystem::path &folder, uid_t uid);

/// Creates `folder` with its missing parents, each with mode 0700, and tells whether it is
/// then a folder that this process may write into and that is private: not a symbolic link,
/// owned by the effective user, writable by nobody else.
bool makeWritableFolder(const boost::filesystem::path &folder);

/// The data folder to use: `computed` when it can be created and written and is private,
/// else `fallback` (created and checked the same way); else the first of them that is a
/// private folder this process may not write (a read-only mount), which the host reads and
/// writes nothing into; an empty path when none of these holds.
boost::filesystem::path chooseDataDir(const boost::filesystem::path &computed,
                                      const boost::filesystem::path &fallback);

} // namespace orvalen::plugin::path_rules
