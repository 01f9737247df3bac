#include "src/log_files.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

const char *const logFileNamePattern = "%Y-%m-%d_%H%M%S.log";

bool isLogFileName(const std::string &name)
{
    // A digit for each '#'. No static object: the last file is collected while the
    // process's statics are destroyed.
    constexpr char shape[] = "####-##-##_######.log";
    constexpr std::size_t length = sizeof shape - 1;
    if (name.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (shape[i] == '#' ? !digit : name[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

namespace {

/// A descriptor closed with the object.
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

    int get() const { return fd_; }

private:
    int fd_;
};

/// A log file of the folder as the collector sees it.
struct FoundFile
{
    std::string name;
    struct timespec written;
};

/// The order in which files go: those dated after `now` first (written while the clock ran
/// ahead, they would otherwise stay until it passes them, and every file written since would
/// count as older), then the others by their date.
struct RemovalOrder
{
    struct timespec now;

    bool future(const FoundFile &file) const
    {
        return std::tie(file.written.tv_sec, file.written.tv_nsec)
               > std::tie(now.tv_sec, now.tv_nsec);
    }

    bool operator()(const FoundFile &a, const FoundFile &b) const
    {
        const bool aFirst = !future(a);
        const bool bFirst = !future(b);
        return std::tie(aFirst, a.written.tv_sec, a.written.tv_nsec, a.name)
               < std::tie(bFirst, b.written.tv_sec, b.written.tv_nsec, b.name);
    }
};

/// The regular files of the pattern in the folder `dirFd`; links and other entries are not
/// the host's.
std::vector<FoundFile> logFilesOf(int dirFd)
{
    std::vector<FoundFile> files;
    const int listFd = ::dup(dirFd);
    if (listFd < 0) {
        return files;
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listFd), &::closedir);
    if (!dir) {
        ::close(listFd);
        return files;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
        if (!isLogFileName(entry->d_name)) {
            continue;
        }

        struct stat info
        {};

        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode)) {
            files.push_back({entry->d_name, info.st_mtim});
        }
    }
    return files;
}

enum class Removal { removed, gone, kept };

/// Removes the file unless a running host holds it: the lock taken here keeps any host from
/// taking the file up while it goes.
Removal removeUnlessLive(int dirFd, const std::string &name)
{
    const Descriptor file(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        // A file that cannot be opened cannot be told apart from a live one: it stays.
        return errno == ENOENT ? Removal::gone : Removal::kept;
    }

    struct stat info
    {};

    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return Removal::kept;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
        return Removal::removed;
    }
    return errno == ENOENT ? Removal::gone : Removal::kept;
}

} // namespace

LiveLogFile::LiveLogFile(const fs::path &dir)
{
    std::time_t second = std::time(nullptr);
    for (int attempt = 0; attempt < 3600; ++attempt, ++second) {
        std::tm local{};
        ::localtime_r(&second, &local);
        char name[64] = {};
        std::strftime(name, sizeof name, logFileNamePattern, &local);
        const fs::path file = dir / name;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The lock goes with the descriptor; a file just made is locked by nobody else.
            ::flock(fd, LOCK_EX | LOCK_NB);
            path_ = file;
            fd_ = fd;
            return;
        }
        if (errno != EEXIST) {
            return;
        }
    }
}

LiveLogFile::~LiveLogFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

LiveLogFile::LiveLogFile(LiveLogFile &&other) noexcept
    : path_(std::move(other.path_))
    , fd_(std::exchange(other.fd_, -1))
{}

LiveLogFile &LiveLogFile::operator=(LiveLogFile &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool LiveLogFile::removed() const
{
    struct stat info
    {};

    return fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
}

LogCollector::LogCollector(fs::path dir, std::uintmax_t maxFiles)
    : dir_(std::move(dir))
    , maxFiles_(maxFiles)
{}

void LogCollector::store_file(const fs::path &file)
{
    // The file stays where it was written; what goes is decided for the whole folder, and
    // the file just closed is never among it.
    collect(file.filename().string());
}

std::uintmax_t LogCollector::scan_for_files(boost::log::sinks::file::scan_method method,
                                            const fs::path &,
                                            unsigned int *)
{
    if (method == boost::log::sinks::file::no_scan) {
        return 0;
    }
    const Descriptor dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() < 0 ? 0 : logFilesOf(dir.get()).size();
}

void LogCollector::collect(const std::string &kept) const
{
    const Descriptor dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return;
    }
    std::vector<FoundFile> files = logFilesOf(dir.get());
    std::uintmax_t count = files.size();
    if (count <= maxFiles_) {
        return;
    }
    RemovalOrder order{};
    ::clock_gettime(CLOCK_REALTIME, &order.now);
    std::sort(files.begin(), files.end(), order);
    for (const FoundFile &file : files) {
        if (count <= maxFiles_) {
            break;
        }
        if (file.name == kept) {
            continue;
        }
        if (removeUnlessLive(dir.get(), file.name) != Removal::kept) {
            --count;
        }
    }
}

} // namespace orvalen::plugin
