#include "shared/src/replace_rights.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvalen::plugin::detail {

namespace {

/// Whether the process may act on files as if it owned them (CAP_FOWNER in its effective set).
bool actsForAnyOwner()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

} // namespace

bool mayReplace(const struct stat &folder,
                const struct stat &entry,
                uid_t user,
                bool actsForAnyOwner)
{
    if ((folder.st_mode & S_ISVTX) == 0) {
        return true;
    }
    return user == entry.st_uid || user == folder.st_uid || actsForAnyOwner;
}

bool mayReplace(const boost::filesystem::path &path, const struct stat &entry)
{
    const boost::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : boost::filesystem::path(".");

    struct stat info
    {};

    if (::stat(folder.c_str(), &info) != 0) {
        return true;
    }
    // The kernel checks the file-system user id, which is the effective one unless a
    // program changed it on its own.
    return mayReplace(info, entry, ::geteuid(), actsForAnyOwner());
}

} // namespace orvalen::plugin::detail
