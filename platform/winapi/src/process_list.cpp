#include "winapi/process_list.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvalen::plugin::winapi {

namespace {

using Clock = std::chrono::steady_clock;

/// Closes a descriptor when it goes out of scope.
class Descriptor final
{
public:
    explicit Descriptor(int fd = -1)
        : fd_(fd)
    {}

    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    Descriptor(Descriptor &&other) noexcept
        : fd_(other.fd_)
    {
        other.fd_ = -1;
    }

    Descriptor &operator=(Descriptor &&) = delete;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

/// Closes a directory stream when it goes out of scope.
class Directory final
{
public:
    explicit Directory(DIR *dir)
        : dir_(dir)
    {}

    ~Directory()
    {
        if (dir_) {
            ::closedir(dir_);
        }
    }

    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// A descriptor that refers to the process `pid` itself, not to its id; -1 with errno set
// when it cannot be had.
int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::string procEntry(std::int64_t pid)
{
    return "/proc/" + std::to_string(pid);
}

// True while `pid` is a live process of the current user that runs `image`. A zombie has no
// executable link any more, so it counts as ended.
bool runsImage(std::int64_t pid, const ProcessImage &image)
{
    const std::string entry = procEntry(pid);

    struct stat owner
    {};

    if (::stat(entry.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) {
        return false;
    }
    const auto executable = imageOfFile(entry + "/exe");
    return executable && *executable == image;
}

// Parses a `/proc` entry name; 0 for anything that is not a process id.
std::int64_t parsePid(const char *name)
{
    std::int64_t pid = 0;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || pid > 0x7fffffff) {
            return 0;
        }
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

// Waits until every process of `waiting` has ended or `deadline` has passed; the ones that
// ended are removed from the map. A process held by a pidfd has ended when the pidfd turns
// readable; one without a pidfd (a kernel without pidfd_open) is looked up in `/proc`.
void waitForEnd(std::map<std::int64_t, Descriptor> &waiting,
                const ProcessImage &image,
                Clock::time_point deadline)
{
    while (!waiting.empty()) {
        std::vector<pollfd> polls;
        bool unpollable = false;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second.get() < 0) {
                if (!runsImage(it->first, image)) {
                    it = waiting.erase(it);
                    continue;
                }
                unpollable = true;
            } else {
                polls.push_back({it->second.get(), POLLIN, 0});
            }
            ++it;
        }
        if (waiting.empty()) {
            return;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (unpollable) {
            left = std::min<long long>(left, 20);
        }
        const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(left + 1));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto &p : polls) {
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                    if (it->second.get() == p.fd) {
                        waiting.erase(it);
                        break;
                    }
                }
            }
        }
    }
}

} // namespace

std::optional<ProcessImage> imageOfFile(const std::string &path)
{
    struct stat info
    {};

    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return ProcessImage{info.st_dev, info.st_ino};
}

ProcessImage currentImage()
{
    const auto image = imageOfFile("/proc/self/exe");
    if (!image) {
        throw std::system_error(errno, std::generic_category(), "stat /proc/self/exe");
    }
    return *image;
}

std::set<std::int64_t> listProcesses(const ProcessImage &image)
{
    const Directory proc(::opendir("/proc"));
    if (!proc.get()) {
        throw std::system_error(errno, std::generic_category(), "opendir /proc");
    }
    std::set<std::int64_t> pids;
    while (const dirent *entry = ::readdir(proc.get())) {
        const std::int64_t pid = parsePid(entry->d_name);
        if (pid > 0 && runsImage(pid, image)) {
            pids.insert(pid);
        }
    }
    return pids;
}

TerminationResult terminateProcesses(const std::set<std::int64_t> &pids,
                                     const ProcessImage &image,
                                     std::chrono::milliseconds grace)
{
    TerminationResult result;
    const std::int64_t self = ::getpid();
    std::map<std::int64_t, Descriptor> waiting;
    for (const std::int64_t pid : pids) {
        if (pid <= 0 || pid == self || pid > 0x7fffffff) {
            continue;
        }
        // The pidfd pins the process, so a check made after it was taken speaks of the
        // process that is then signalled and waited for.
        Descriptor handle(openPidfd(static_cast<pid_t>(pid)));
        if (handle.get() < 0 && errno != ENOSYS) {
            continue;
        }
        if (!runsImage(pid, image)) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
            continue;
        }
        result.signalled.insert(pid);
        waiting.emplace(pid, std::move(handle));
    }
    waitForEnd(waiting, image, Clock::now() + grace);
    for (const auto &[pid, handle] : waiting) {
        // Still running after the grace period: a pidfd that is not readable means the
        // process has not exited, so its id cannot have been reused; without a pidfd the
        // process is looked up once more.
        if (handle.get() < 0 && !runsImage(pid, image)) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            result.killed.insert(pid);
        }
    }
    return result;
}

} // namespace orvalen::plugin::winapi
