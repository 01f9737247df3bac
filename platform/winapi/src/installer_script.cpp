#include "winapi/installer_script.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::winapi {

namespace {

/// Closes a descriptor when it goes out of scope.
class Descriptor final
{
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {}

    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const { return fd_; }

private:
    int fd_;
};

/// The path the kernel keeps for an open descriptor; empty when it cannot be read.
std::string realPath(int fd)
{
    std::vector<char> buffer(4096);
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size() || buffer[0] != '/') {
        return {};
    }
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin < path.size()) {
        const size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) {
            parts.push_back(path.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return parts;
}

/// Why a folder on the way to the script may let someone else replace what it holds.
std::string folderRefusal(const std::string &name, const struct stat &status, uid_t owner)
{
    if (status.st_uid != 0 && status.st_uid != owner) {
        return "folder " + name + " not owned by root";
    }
    // A sticky folder of root's (as /tmp) lets others add entries but not rename or remove
    // what belongs to someone else, so what lies below it stays out of their reach.
    const bool stickyOfRoot = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyOfRoot) {
        return "folder " + name + " writable by group or others";
    }
    return {};
}

} // namespace

InstallerScript::InstallerScript(const std::string &path, uid_t owner)
{
    // O_PATH opens without reading, so a device or FIFO at the path is never opened for real.
    descriptor = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        refusal_ = std::strerror(errno);
        return;
    }
    const std::string real = realPath(descriptor);
    refusal_ = check(owner, real);
    if (refusal_.empty()) {
        path_ = real;
    }
}

InstallerScript::~InstallerScript()
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

std::string InstallerScript::folder() const
{
    const size_t slash = path_.rfind('/');
    return slash == std::string::npos ? std::string() : path_.substr(0, std::max<size_t>(slash, 1));
}

std::string InstallerScript::check(uid_t owner, const std::string &real) const
{
    struct stat file
    {};

    if (::fstat(descriptor, &file) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(file.st_mode)) {
        return "not a regular file";
    }
    if (file.st_uid != owner) {
        return owner == 0 ? "not owned by root" : "not owned by its installer";
    }
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    // Walk down from "/" to the opened file's real path without following links, checking
    // every folder, and end at the very file that was opened.
    const std::vector<std::string> parts = components(real);
    if (parts.empty()) {
        return "its real path cannot be read";
    }
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    for (size_t index = 0;; ++index) {
        struct stat status
        {};

        if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0) {
            return "folder " + walked + ": " + std::strerror(errno);
        }
        const std::string refusal = folderRefusal(walked, status, owner);
        if (!refusal.empty()) {
            return refusal;
        }
        const bool last = index + 1 == parts.size();
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        Descriptor next(::openat(folder.get(), parts[index].c_str(), flags));
        if (last) {
            struct stat found
            {};

            if (next.get() < 0 || ::fstat(next.get(), &found) != 0 || found.st_dev != file.st_dev
                || found.st_ino != file.st_ino) {
                return "moved while it was checked";
            }
            return {};
        }
        walked += (index == 0 ? "" : "/") + parts[index];
        folder = std::move(next);
    }
}

} // namespace orvalen::plugin::winapi
