#pragma once

#include <string>

#include <sys/types.h>

namespace orvalen::plugin::winapi {

/// An installer script opened once. The checks look at the file that was opened and at the
/// folders that really hold it, from its real folder up to "/". Once they pass with root as
/// the owner, only root may change what `path` names, so the script runs by that path.
/// Owns the descriptor; not copyable.
class InstallerScript final
{
public:
    /// Opens `path` (a symbolic link as its last part is not followed) and checks what was
    /// opened: a regular file owned by `owner` that neither group nor others may write, in
    /// folders owned by root or `owner` that neither group nor others may write (unless the
    /// folder is root's and sticky, as /tmp), from its real folder up to "/". Does not throw;
    /// `refusal` tells what failed.
    explicit InstallerScript(const std::string &path, uid_t owner = 0);
    ~InstallerScript();

    InstallerScript(const InstallerScript &) = delete;
    InstallerScript &operator=(const InstallerScript &) = delete;

    /// Empty when the opened file may run; else a short reason.
    const std::string &refusal() const { return refusal_; }

    /// The real path of the opened file, without links, as the checks walked it; empty when
    /// refused.
    const std::string &path() const { return path_; }

    /// The real folder that holds the file; empty when refused.
    std::string folder() const;

private:
    std::string check(uid_t owner, const std::string &real) const;

    int descriptor = -1;
    std::string path_;
    std::string refusal_;
};

} // namespace orvalen::plugin::winapi
