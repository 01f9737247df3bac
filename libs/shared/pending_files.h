#pragma once

#include "shared/atomic_file.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

namespace orvalen::plugin {

/// Files that take their targets' places all together or not at all. Each one is written
/// whole beside its target and finished before it is added. While the process may keep more
/// descriptors open (half of those it had free when the first file came), a file written
/// without a name waits open and unnamed, so that a process that dies leaves nothing of it;
/// beyond that, and where the file system makes no unnamed files, it waits closed under a
/// hidden temporary name. Without a commit, or when the commit fails, the waiting files are
/// removed and every target is as it was.
class PendingFiles final
{
public:
    /// A failed commit: the call that failed and the target it was meant for.
    class CommitError final : public std::system_error
    {
    public:
        CommitError(int error, const char *call, boost::filesystem::path target);

        const boost::filesystem::path &target() const { return target_; }

    private:
        boost::filesystem::path target_;
    };

    PendingFiles() = default;
    ~PendingFiles();

    PendingFiles(const PendingFiles &) = delete;
    PendingFiles &operator=(const PendingFiles &) = delete;

    /// Finishes what `file` has written and takes it as the next file to put in its target's
    /// place; `file` keeps nothing. Errors of the flush are `std::system_error`, and `file`
    /// then still holds the file.
    void add(AtomicFile &file);

    /// Puts every file in its target's place, in the order they were added. An existing
    /// target is first kept under a second name beside it (a hard link, or the target moved
    /// aside on a file system without hard links); a target that is not a regular file, or
    /// that the process may not replace in a folder with the sticky bit, is never replaced
    /// and nothing is set aside for it. When a step fails, the targets already replaced get their old files
    /// back and those that did not exist are removed again, the temporary files are removed,
    /// and `CommitError` names the failed call and target. After success the old files go.
    void commit();

    /// Removes the waiting files now: every target stays as it was, and nothing is left to
    /// commit.
    void drop();

    std::size_t size() const { return entries_.size(); }

private:
    /// How many waiting files may keep their descriptors.
    std::size_t descriptorBudget();

    std::vector<AtomicFile> entries_;
    std::size_t open_ = 0;              ///< waiting files that keep their descriptors
    std::optional<std::size_t> budget_; ///< known from the first unnamed file on
};

} // namespace orvalen::plugin
