#include "shared/pending_files.h"

#include "shared/atomic_file.h"
#include "shared/src/replace_rights.h"
#include "shared/src/sibling_name.h"

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <string>

#include <dirent.h>
#include <stdio.h>
#include <sys/resource.h>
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
    if (!detail::mayReplace(target, info)) {
        // Refused before anything is set aside: a link to another owner's file in a sticky
        // folder could not be removed again.
        throw PendingFiles::CommitError(EPERM, "replace", target);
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

/// How many descriptors the process has open; 0 when it cannot be told.
std::size_t openDescriptors()
{
    DIR *listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return 0;
    }
    // The listing's own descriptor is not counted.
    const std::string own = std::to_string(::dirfd(listing));
    std::size_t count = 0;
    while (const dirent *entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.' && own != entry->d_name) {
            ++count;
        }
    }
    ::closedir(listing);
    return count;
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

PendingFiles::~PendingFiles() = default;

std::size_t PendingFiles::descriptorBudget()
{
    if (!budget_) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            budget_ = 0;
        } else {
            const std::size_t open = openDescriptors();
            const auto soft = static_cast<std::size_t>(limit.rlim_cur);
            // Half of what is free stays for the documents, libraries and connections.
            budget_ = open == 0 || soft <= open ? 0 : (soft - open) / 2;
        }
    }
    return *budget_;
}

void PendingFiles::add(AtomicFile &file)
{
    entries_.reserve(entries_.size() + 1);
    file.finish();
    if (file.isUnnamed() && open_ < descriptorBudget()) {
        ++open_;
    } else {
        file.park();
    }
    entries_.push_back(std::move(file));
}

void PendingFiles::commit()
{
    std::vector<Backup> backups;
    backups.reserve(entries_.size());
    try {
        for (AtomicFile &file : entries_) {
            const fs::path target = file.target();
            Backup backup = keepAside(target);
            try {
                file.commit();
            } catch (const std::system_error &error) {
                if (backup.movedAside) {
                    restore(target, backup);
                } else if (!backup.path.empty()) {
                    removeFile(backup.path);
                }
                throw CommitError(error.code().value(), "rename", target);
            }
            backups.push_back(std::move(backup));
        }
    } catch (...) {
        // Undone last to first, so that a target named twice gets its first old file back.
        for (std::size_t i = backups.size(); i-- > 0;) {
            restore(entries_[i].target(), backups[i]);
        }
        entries_.clear();
        open_ = 0;
        throw;
    }
    for (const Backup &backup : backups) {
        if (!backup.path.empty()) {
            removeFile(backup.path);
        }
    }
    entries_.clear();
    open_ = 0;
}

void PendingFiles::drop()
{
    entries_.clear();
    open_ = 0;
}

} // namespace orvalen::plugin
