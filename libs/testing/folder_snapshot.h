#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>

#include <sys/types.h>

namespace orvalen::plugin::testing {

/// Every entry below `folder` (symbolic links not followed), by relative path, with its mode,
/// owner and, for a regular file, its bytes: two snapshots are equal when nothing was read
/// into being, written, made, moved or removed there.
std::map<std::string, std::string> folderSnapshot(const boost::filesystem::path &folder);

/// Gives `folder` and everything below it (links themselves, not their targets) to `user`, as
/// if that user had made them; false when one entry could not be given (not root).
bool giveTree(const boost::filesystem::path &folder, uid_t user);

} // namespace orvalen::plugin::testing
