#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <system_error>
#include <vector>

namespace orvalen::plugin {

class AtomicFile;

/// Files that take their targets' places all together or not at all. Each one is written
/// whole under a temporary name beside its target and closed before it is added, so any
/// number of them can wait for the commit without holding a descriptor. Without a commit, or
/// when the commit fails, the temporary files are removed and every target is as it was.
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

    /// Flushes and closes what `file` has written and takes it as the next file to put in its
    /// target's place; `file` keeps nothing. Errors of the flush are `std::system_error`, and
    /// the file is then dropped.
    void add(AtomicFile &file);

    /// Puts every file in its target's place, in the order they were added. An existing
    /// target is first kept under a second name beside it (a hard link, or the target moved
    /// aside on a file system without hard links); a target that is not a regular file is
    /// never replaced. When a step fails, the targets already replaced get their old files
    /// back and those that did not exist are removed again, the temporary files are removed,
    /// and `CommitError` names the failed call and target. After success the old files go.
    void commit();

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry
    {
        boost::filesystem::path target;
        boost::filesystem::path temporary;
    };

    std::vector<Entry> entries_;
};

} // namespace orvalen::plugin
