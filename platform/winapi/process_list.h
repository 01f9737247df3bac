#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

namespace orvalen::plugin::winapi {

/// The identity of an executable file: its device and inode. Two processes run the same
/// program exactly when their `/proc/<pid>/exe` links lead to the same identity, whatever
/// the file is called; a copy of the program under the same file name is another program.
struct ProcessImage
{
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const ProcessImage &other) const
    {
        return device == other.device && inode == other.inode;
    }
};

/// The identity of the file at `path`, following symbolic links; none when it cannot be
/// examined.
std::optional<ProcessImage> imageOfFile(const std::string &path);

/// The identity of the running program (`/proc/self/exe`). Throws std::system_error when
/// `/proc` cannot be read.
ProcessImage currentImage();

/// Ids of the live processes that run `image` and belong to the current user (their `/proc`
/// entry is owned by the effective uid). Processes of other users and processes whose
/// executable cannot be examined are left out. Throws std::system_error when `/proc` cannot
/// be listed.
std::set<std::int64_t> listProcesses(const ProcessImage &image);

/// What `terminateProcesses` did.
struct TerminationResult
{
    std::set<std::int64_t> signalled; ///< processes that were sent SIGTERM
    std::set<std::int64_t> killed;    ///< of those, the ones still alive after the grace period
};

/// Ends the processes `pids` that still run `image` and belong to the current user: each is
/// sent SIGTERM with kill(2); those that have not ended when `grace` has passed are sent
/// SIGKILL. The calling process is skipped (it cannot wait for its own end), as is every id
/// whose process no longer runs `image`. Blocks for at most about `grace`; never throws.
TerminationResult terminateProcesses(const std::set<std::int64_t> &pids,
                                     const ProcessImage &image,
                                     std::chrono::milliseconds grace);

} // namespace orvalen::plugin::winapi
