#pragma once

#include <string>

#include <sys/types.h>

namespace orvalen::plugin::winapi {

/// An installer script opened once. The checks look at the file that was opened and at the
/// folders that really hold it, and the run starts that same file through `runPath`, so a
/// file put in its place after the check is never run. Owns the descriptor; not copyable.
class InstallerScript final
{
public:
    /// Opens `path` (a symbolic link as its last part is not followed) and checks what was
    /// opened: a regular file owned by `owner` that neither group nor others may write, in
    /// folders owned by root or `owner` that neither group nor others may write, from its
    /// real folder up to "/". Does not throw; `refusal` tells what failed.
    explicit InstallerScript(const std::string &path, uid_t owner = 0);
    ~InstallerScript();

    InstallerScript(const InstallerScript &) = delete;
    InstallerScript &operator=(const InstallerScript &) = delete;

    /// Empty when the opened file may run; else a short reason.
    const std::string &refusal() const { return refusal_; }

    /// "/proc/<pid>/fd/<n>": names the opened file itself while this object lives, for this
    /// process and for the processes allowed to look at its descriptors (its children of the
    /// same user, and root). A script's interpreter reopens the file by this path, so it keeps
    /// working after an elevation program has closed every inherited descriptor.
    std::string runPath() const;

private:
    std::string check(uid_t owner) const;

    int descriptor = -1;
    std::string refusal_;
};

} // namespace orvalen::plugin::winapi
