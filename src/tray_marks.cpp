#include "src/tray_marks.h"

#include "shared/path_registry.h"

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

/// A mark names a display; anything longer is no mark of this program.
constexpr std::size_t kLongestDisplay = 256;

/// Whether the mark at `path` is held by a live process for `display`.
bool heldFor(const fs::path &path, const std::string &display)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool held = false;

    struct stat info
    {};

    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        // The owner holds an exclusive lock: a shared one cannot be had while it lives.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            char text[kLongestDisplay + 1] = {};
            const ssize_t got = ::pread(fd, text, kLongestDisplay + 1, 0);
            held = got >= 0 && static_cast<std::size_t>(got) <= kLongestDisplay
                   && display == std::string(text, static_cast<std::size_t>(got));
        } else {
            ::flock(fd, LOCK_UN);
        }
    }
    ::close(fd);
    return held;
}

} // namespace

fs::path TrayMark::defaultFolder()
{
    return PathRegistry::tempDir() / "tray";
}

std::string TrayMark::currentDisplay()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char *value = std::getenv(name); value && *value) {
            return std::string(value).substr(0, kLongestDisplay);
        }
    }
    return {};
}

TrayMark::TrayMark(fs::path folder, std::string display)
    : folder_(std::move(folder))
    , display_(std::move(display))
{}

TrayMark::~TrayMark()
{
    set(false);
}

fs::path TrayMark::file() const
{
    return folder_ / std::to_string(::getpid());
}

void TrayMark::set(bool hasIcon)
{
    if (hasIcon == isSet()) {
        return;
    }
    if (!hasIcon) {
        // Removed while still locked, so no other host takes a half-gone mark for a live one.
        ::unlink(file().c_str());
        ::close(fd_);
        fd_ = -1;
        return;
    }
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        BOOST_LOG_TRIVIAL(warning)
            << "tray: no folder for the icon's mark: " << std::strerror(errno);
        return;
    }

    struct stat info
    {};

    if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & 0077) != 0) {
        BOOST_LOG_TRIVIAL(warning) << "tray: " << folder_.string()
                                   << " is no private folder of this user, the icon is not marked";
        return;
    }
    // A file of an earlier process with this id is taken over.
    const int fd =
        ::open(file().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0
        || ::write(fd, display_.data(), display_.size()) != static_cast<ssize_t>(display_.size())) {
        BOOST_LOG_TRIVIAL(warning)
            << "tray: the icon's mark cannot be written: " << std::strerror(errno);
        if (fd >= 0) {
            ::unlink(file().c_str());
            ::close(fd);
        }
        return;
    }
    fd_ = fd;
}

std::set<std::int64_t> TrayMark::withIcon(const fs::path &folder,
                                          const std::string &display,
                                          const std::set<std::int64_t> &pids)
{
    std::set<std::int64_t> found;
    for (const std::int64_t pid : pids) {
        if (heldFor(folder / std::to_string(pid), display)) {
            found.insert(pid);
        }
    }
    return found;
}

} // namespace orvalen::plugin
