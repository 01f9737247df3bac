#include "shared/pending_files.h"

#include "shared/atomic_file.h"
#include "shared/src/sibling_name.h"

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <string>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

/// Where an existing target's old file is kept while the commit runs.
struct Backup
{
    fs::path path; ///< empty when there was no target
    bool movedAside = false;
};

bool isWithoutHardLinks(int error)
{
    // FAT and some network and FUSE file systems answer these to link(2).
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

Backup keepAside(const fs::path &target)
{
    struct stat info
    {};

    if (::lstat(target.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        throw PendingFiles::CommitError(errno, "lstat", target);
    }
    if (!S_ISREG(info.st_mode)) {
        // A symbolic link, a folder or a device at the target is never replaced.
        throw PendingFiles::CommitError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "replace", target);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        Backup backup{detail::siblingName(target, ".old")};
        if (::link(target.c_str(), backup.path.c_str()) == 0) {
            return backup;
        }
        const int error = errno;
        if (error == EEXIST) {
            continue;
        }
        if (!isWithoutHardLinks(error)) {
            throw PendingFiles::CommitError(error, "link", target);
        }

        // No hard links here: the old file is moved aside, under a name that is free.
        struct stat taken
        {};

        if (::lstat(backup.path.c_str(), &taken) == 0) {
            continue;
        }
        if (::rename(target.c_str(), backup.path.c_str()) != 0) {
            throw PendingFiles::CommitError(errno, "rename", target);
        }
        backup.movedAside = true;
        return backup;
    }
    throw PendingFiles::CommitError(EEXIST, "link", target);
}

void removeFile(const fs::path &path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        BOOST_LOG_TRIVIAL(warning)
            << "shared: cannot remove " << path << ": " << std::generic_category().message(errno);
    }
}

/// Gives a replaced target its old file back, or removes it when there was none. A backup
/// that cannot be put back stays where it is, and the log names it.
void restore(const fs::path &target, const Backup &backup)
{
    if (backup.path.empty()) {
        removeFile(target);
    } else if (::rename(backup.path.c_str(), target.c_str()) != 0) {
        BOOST_LOG_TRIVIAL(error) << "shared: cannot put " << backup.path << " back as " << target
                                 << ": " << std::generic_category().message(errno);
    }
}

} // namespace

PendingFiles::CommitError::CommitError(int error, const char *call, fs::path target)
    : std::system_error(error, std::generic_category(), std::string(call) + " " + target.string())
    , target_(std::move(target))
{}

PendingFiles::~PendingFiles()
{
    for (const Entry &entry : entries_) {
        if (!entry.temporary.empty()) {
            removeFile(entry.temporary);
        }
    }
}

void PendingFiles::add(AtomicFile &file)
{
    entries_.reserve(entries_.size() + 1);
    Entry entry{file.target(), {}};
    entry.temporary = file.detach();
    entries_.push_back(std::move(entry));
}

void PendingFiles::commit()
{
    std::vector<Backup> backups;
    backups.reserve(entries_.size());
    try {
        for (Entry &entry : entries_) {
            Backup backup = keepAside(entry.target);
            if (::rename(entry.temporary.c_str(), entry.target.c_str()) != 0) {
                const int error = errno;
                if (backup.movedAside) {
                    restore(entry.target, backup);
                } else if (!backup.path.empty()) {
                    removeFile(backup.path);
                }
                throw CommitError(error, "rename", entry.target);
            }
            entry.temporary.clear();
            backups.push_back(std::move(backup));
        }
    } catch (...) {
        // Undone last to first, so that a target named twice gets its first old file back.
        for (std::size_t i = backups.size(); i-- > 0;) {
            restore(entries_[i].target, backups[i]);
        }
        for (Entry &entry : entries_) {
            if (!entry.temporary.empty()) {
                removeFile(entry.temporary);
            }
        }
        entries_.clear();
        throw;
    }
    for (const Backup &backup : backups) {
        if (!backup.path.empty()) {
            removeFile(backup.path);
        }
    }
    entries_.clear();
}

} // namespace orvalen::plugin
