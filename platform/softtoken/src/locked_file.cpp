/*
 * Opens a regular file, takes an exclusive flock on it, and then reads or writes whole buffers,
 * carrying on after short transfers and interrupting signals. The constructor reports failure only
 * by leaving descriptor_ at -1; the I/O methods test this through isOpen and return false. The
 * destructor gives up the lock and the descriptor together.
 */
#include "locked_file.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::softtoken {

LockedFile::LockedFile(const std::string &path, Mode mode) noexcept
{
    // O_CLOEXEC keeps the descriptor, and the lock tied to it, from passing to a program started
    // by exec.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
    case Mode::Append:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        break;
    case Mode::ReadWrite:
        flags |= O_RDWR;
        break;
    case Mode::Read:
        flags |= O_RDONLY;
        break;
    }
    // The permission bits matter only for Append, the one mode that creates a missing file.
    const int descriptor = ::open(path.c_str(), flags, 0600);
    if (descriptor < 0) {
        return;
    }

    struct stat info
    {};

    // Checks the descriptor, not the path, so the answer concerns the very file that was opened.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return;
    }
    int locked = -1;
    // Waits for as long as another holder keeps the lock; a signal only restarts the wait.
    while ((locked = ::flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {}
    if (locked != 0) {
        ::close(descriptor);
        return;
    }
    descriptor_ = descriptor;
}

LockedFile::~LockedFile()
{
    if (descriptor_ >= 0) {
        ::flock(descriptor_, LOCK_UN);
        ::close(descriptor_);
    }
}

bool LockedFile::write(const std::string &bytes) noexcept
{
    std::size_t done = 0;
    while (isOpen() && done < bytes.size()) {
        const ssize_t written = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return isOpen();
}

bool LockedFile::writeAt(const std::string &bytes, long offset) noexcept
{
    std::size_t done = 0;
    while (isOpen() && done < bytes.size()) {
        // Meant for ReadWrite: on Linux, pwrite to a file opened with O_APPEND ignores the offset.
        const ssize_t written = ::pwrite(descriptor_,
                                         bytes.data() + done,
                                         bytes.size() - done,
                                         static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return isOpen();
}

bool LockedFile::read(std::string &bytes, std::size_t limit) noexcept
{
    try {
        bytes.clear();
        char buffer[4096];
        while (isOpen() && bytes.size() < limit) {
            // The bytes collected so far double as the file offset. A limit of 5000 asks for up to
            // 4096 bytes, then 904.
            const ssize_t got = ::pread(descriptor_,
                                        buffer,
                                        std::min(sizeof buffer, limit - bytes.size()),
                                        static_cast<off_t>(bytes.size()));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return isOpen();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool LockedFile::truncate(long size) noexcept
{
    return isOpen() && ::ftruncate(descriptor_, static_cast<off_t>(size)) == 0;
}

} // namespace orvalen::plugin::softtoken
