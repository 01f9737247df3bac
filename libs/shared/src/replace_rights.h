#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvalen::plugin::detail {

/// Whether `user` may remove or replace an entry with the status `entry` in a folder with the
/// status `folder`: in a folder with the sticky bit only the owner of the entry or of the
/// folder may, or a process allowed to act for any owner (`actsForAnyOwner`). Other causes of
/// refusal (no write access to the folder, an immutable file) are for the call to report.
bool mayReplace(const struct stat &folder,
                const struct stat &entry,
                uid_t user,
                bool actsForAnyOwner);

/// The same for this process and the entry at `path` whose status is `entry`; true when the
/// folder cannot be looked at (the call that replaces the entry then reports why).
bool mayReplace(const boost::filesystem::path &path, const struct stat &entry);

} // namespace orvalen::plugin::detail
