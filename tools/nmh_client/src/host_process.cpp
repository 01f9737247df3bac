/*
 * Runs a host program as a child process and talks to it over pipes. start forks the child, learns
 * through a separate pipe whether exec succeeded, and keeps the parent's ends; sendFrame and
 * readFrame then carry the traffic, with messages and whole replies layered on them. When standard
 * error is captured, a thread gathers it under a mutex until the stream ends or a byte on the wake
 * pipe stops it. wait reaps the child once and stores its status, by which signal, peakRssNowKiB
 * and the destructor know to leave a reaped process id alone.
 */
#include "nmh_client/host_process.h"

#include "deadline.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvalen::plugin::client {

namespace {

/// How long `wait` gives the captured standard error to end after the host has gone.
constexpr std::chrono::milliseconds stderrGrace{2000};

[[noreturn]] void systemFailure(int error, const std::string &what)
{
    throw std::system_error(error, std::generic_category(), what);
}

/// A pipe whose both ends are closed on exec; the child gets its end through dup2.
void makePipe(int (&ends)[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        systemFailure(errno, "pipe2");
    }
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    // The flag belongs to this end alone; the host's end of the pipe stays blocking. It lets a
    // write timeout take effect when the pipe is full.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        systemFailure(errno, "fcntl");
    }
}

/// Reports errno to the parent and ends the child.
[[noreturn]] void childFailure(int report)
{
    // Saved first because write may change errno. _exit skips exit handlers and the flushing of
    // stream buffers copied from the parent.
    const int error = errno;
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {}
    ::_exit(127);
}

/// The child's side of the start: the pipes become its standard streams, signals are back at
/// their defaults and unblocked (a client commonly ignores SIGPIPE), then the program runs.
/// A failure is reported as errno through `report`. Async-signal-safe calls only.
[[noreturn]] void runChild(int input,
                           int output,
                           int errors,
                           const char *workingDirectory,
                           char *const *argv,
                           char *const *envp,
                           int report)
{
    const auto fail = [report] { childFailure(report); };
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0
        || (errors >= 0 && ::dup2(errors, STDERR_FILENO) < 0)) {
        fail();
    }
    // A descriptor that already had its number keeps its close-on-exec flag through dup2.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, errors >= 0 ? STDERR_FILENO : -1}) {
        if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) {
            fail();
        }
    }
    // Comes before execve, so a relative program path is resolved from the new working directory.
    if (workingDirectory && ::chdir(workingDirectory) != 0) {
        fail();
    }

    struct sigaction defaults
    {};

    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        // These two cannot be changed. An ignored signal would stay ignored across exec, hence the
        // explicit reset; a number the C library refuses is passed over, as the result is not
        // looked at.
        if (number != SIGKILL && number != SIGSTOP) {
            ::sigaction(number, &defaults, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed; on success the close-on-exec report pipe closes without a
    // byte.
    childFailure(report);
}

std::vector<std::string> childEnvironment(const HostProcess::Options &options)
{
    // Inherited values come first, then removals, then additions, so a name in both
    // unsetEnvironment and environment ends up set. The map leaves one entry per name.
    std::map<std::string, std::string> values;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            values.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    for (const auto &name : options.unsetEnvironment) {
        values.erase(name);
    }
    for (const auto &[name, value] : options.environment) {
        values[name] = value;
    }
    std::vector<std::string> entries;
    entries.reserve(values.size());
    for (const auto &[name, value] : values) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Builds the null-terminated array execve expects. It points into the given strings, which must
// outlive it and stay unmodified.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    result.reserve(texts.size() + 1);
    for (auto &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

ExitStatus statusOf(int status, const rusage &usage)
{
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.peakRssKiB = usage.ru_maxrss;
    return result;
}

/// A descriptor that becomes readable when the process ends (Linux 5.3 and later), or -1.
int processDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Gives -1 on an older kernel too, and wait then falls back to checking at intervals.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

HostProcess::HostProcess(Options options)
    : options_(std::move(options))
{
    start();
}

HostProcess::HostProcess(std::string program,
                         std::vector<std::string> arguments,
                         std::map<std::string, std::string> environment)
    : HostProcess([&] {
        Options options;
        options.program = std::move(program);
        options.arguments = std::move(arguments);
        options.environment = std::move(environment);
        return options;
    }())
{}

void HostProcess::start()
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int wake[2] = {-1, -1};
    int report[2] = {-1, -1};
    const auto closeReport = [&] {
        for (int i = 0; i < 2; ++i) {
            if (report[i] >= 0) {
                ::close(report[i]);
                report[i] = -1;
            }
        }
    };
    const auto closeAll = [&] {
        closeReport();
        for (int *ends : {in, out, err, wake}) {
            for (int i = 0; i < 2; ++i) {
                if (ends[i] >= 0) {
                    ::close(ends[i]);
                    ends[i] = -1;
                }
            }
        }
    };
    try {
        makePipe(in);
        makePipe(out);
        if (options_.captureStderr) {
            makePipe(err);
            makePipe(wake);
        }

        // The argument, environment and pointer arrays are built before the fork, because
        // allocating memory in the child could hang on a lock another thread held.
        std::vector<std::string> argv{options_.program};
        argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
        std::vector<std::string> envp = childEnvironment(options_);
        auto argvPointers = pointers(argv);
        auto envpPointers = pointers(envp);
        const char *const workingDirectory =
            options_.workingDirectory.empty() ? nullptr : options_.workingDirectory.c_str();
        makePipe(report);

        // fork, not posix_spawn: a child spawned through vfork takes the spawning process's
        // peak resident size into its own (Linux keeps the old memory's high-water mark across
        // exec), which would make the host's peak meaningless in a test process that held much
        // before. Only async-signal-safe calls run in the child.
        const pid_t pid = ::fork();
        if (pid < 0) {
            systemFailure(errno, "fork");
        }
        if (pid == 0) {
            runChild(in[0],
                     out[1],
                     options_.captureStderr ? err[1] : -1,
                     workingDirectory,
                     argvPointers.data(),
                     envpPointers.data(),
                     report[1]);
        }
        ::close(report[1]);
        report[1] = -1;
        int error = 0;
        ssize_t got = 0;
        // Blocks until the child reports or execs. Zero bytes mean that exec closed the child's
        // write end, which the parent can see only because its own copy is closed by now.
        while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {}
        if (got > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            systemFailure(error, "cannot start " + options_.program);
        }
        closeReport();
        pid_ = pid;
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the pipes are closed here.
        closeAll();
        throw;
    }

    ::close(in[0]);
    ::close(out[1]);
    // The child's ends have to be closed in the parent: while it held the write end of the output,
    // reading would never see the end of the stream.
    input_ = in[1];
    output_ = out[0];
    setNonBlocking(input_);
    setNonBlocking(output_);
    if (options_.captureStderr) {
        ::close(err[1]);
        errors_ = err[0];
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        // Started last, since drainStderr uses the descriptors just stored. The thread holds this,
        // so the object has to stay at its address.
        stderrThread_ = std::thread([this] { drainStderr(); });
    }
}

HostProcess::~HostProcess()
{
    try {
        // A stored status means the process is reaped and its number may be in use again, so only
        // an unreaped child is killed.
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
        finishStderr(std::chrono::milliseconds(0));
    } catch (...) {}
    // Closed after the thread is joined; until then it polls errors_ and wakeRead_.
    closeDescriptor(input_);
    closeDescriptor(output_);
    closeDescriptor(errors_);
    closeDescriptor(wakeRead_);
    closeDescriptor(wakeWrite_);
}

void HostProcess::closeDescriptor(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void HostProcess::drainStderr()
{
    char block[4096];
    while (true) {
        pollfd entries[2] = {{errors_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The wake byte is looked at first: it ends the loop even when a process started by the
        // host still holds standard error open and keeps writing.
        if (entries[1].revents != 0) {
            break;
        }
        if (entries[0].revents == 0) {
            continue;
        }
        const ssize_t got = ::read(errors_, block, sizeof block);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const std::lock_guard<std::mutex> lock(stderrMutex_);
        stderrText_.append(block, static_cast<std::size_t>(got));
    }
    const std::lock_guard<std::mutex> lock(stderrMutex_);
    // Set under the mutex, so finishStderr cannot miss the notification between its test and its
    // wait.
    stderrDone_ = true;
    stderrEnded_.notify_all();
}

void HostProcess::finishStderr(std::chrono::milliseconds grace)
{
    // Not joinable when nothing is captured or the thread was joined before, so wait and the
    // destructor can both call this.
    if (!stderrThread_.joinable()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(stderrMutex_);
        // Gives the thread up to grace to reach the end of the stream by itself, so late output is
        // kept; after that it is told to stop.
        stderrEnded_.wait_for(lock, grace, [this] { return stderrDone_; });
    }
    const char wake = 1;
    while (::write(wakeWrite_, &wake, 1) < 0 && errno == EINTR) {}
    stderrThread_.join();
}

void HostProcess::sendFrame(std::string_view body, std::chrono::milliseconds timeout)
{
    if (input_ < 0) {
        throw std::logic_error("the host's input is closed");
    }
    client::writeFrame(input_, body, timeout);
    // Counts the 4-byte length too, and only once the whole frame is written: a 100-byte body adds
    // 104.
    bytesSent_ += body.size() + 4;
}

void HostProcess::sendRaw(std::string_view bytes, std::chrono::milliseconds timeout)
{
    if (input_ < 0) {
        throw std::logic_error("the host's input is closed");
    }
    client::writeAll(input_, bytes, timeout);
    bytesSent_ += bytes.size();
}

void HostProcess::send(const format::Message &message, std::chrono::milliseconds timeout)
{
    sendFrame(format::to_json(message), timeout);
}

void HostProcess::sendAll(const std::vector<format::Message> &messages,
                          std::chrono::milliseconds timeout)
{
    const detail::Deadline deadline(timeout);
    for (const auto &message : messages) {
        // All messages share one budget: with 1000 ms, if the first takes 300, the second gets
        // 700. Once used up the rest is 0, not negative, so it cannot turn into an endless wait.
        send(message,
             deadline.endless() ? noTimeout
                                : std::chrono::milliseconds(deadline.remainingMilliseconds()));
    }
}

std::optional<std::string> HostProcess::readFrame(std::chrono::milliseconds timeout)
{
    auto frame = client::readFrame(output_, timeout);
    if (frame) {
        bytesReceived_ += frame->size() + 4;
    }
    return frame;
}

std::optional<format::Message> HostProcess::readMessage(std::chrono::milliseconds timeout)
{
    auto frame = readFrame(timeout);
    if (!frame) {
        return std::nullopt;
    }
    format::Message message;
    try {
        format::from_json(std::move(*frame), message);
    } catch (const std::exception &error) {
        throw ProtocolError(std::string("frame is no message: ") + error.what());
    }
    return message;
}

std::optional<Reply> HostProcess::readReply(std::chrono::milliseconds timeout)
{
    const detail::Deadline deadline(timeout);
    ReplyAssembler assembler;
    while (true) {
        auto frame = readFrame(deadline.endless()
                                   ? noTimeout
                                   : std::chrono::milliseconds(deadline.remainingMilliseconds()));
        if (!frame) {
            // End of output between replies is a normal end; with chunks still held, the reply was
            // cut off.
            if (assembler.pending()) {
                throw ShortFrame("output ended inside a chunked reply");
            }
            return std::nullopt;
        }
        if (auto reply = assembler.addFrame(std::move(*frame))) {
            return reply;
        }
    }
}

std::string HostProcess::readRemaining(std::chrono::milliseconds timeout)
{
    std::string bytes = readToEnd(output_, timeout);
    bytesReceived_ += bytes.size();
    return bytes;
}

void HostProcess::closeInput()
{
    closeDescriptor(input_);
}

void HostProcess::closeOutput()
{
    closeDescriptor(output_);
}

void HostProcess::signal(int number)
{
    if (status_) {
        return;
    }
    if (::kill(pid_, number) != 0) {
        systemFailure(errno, "kill");
    }
}

ExitStatus HostProcess::wait(std::chrono::milliseconds timeout)
{
    if (status_) {
        return *status_;
    }
    const detail::Deadline deadline(timeout);
    bool timedOut = false;
    const int descriptor = processDescriptor(pid_);
    if (descriptor >= 0) {
        while (true) {
            pollfd entry{descriptor, POLLIN, 0};
            const int ready = ::poll(&entry, 1, deadline.remainingMilliseconds());
            if (ready > 0) {
                break;
            }
            if (ready == 0) {
                timedOut = true;
                break;
            }
            if (errno != EINTR) {
                break;
            }
        }
        ::close(descriptor);
    } else {
        // No process descriptor: look again every few milliseconds.
        while (true) {
            siginfo_t info{};
            // WNOWAIT leaves the child to be reaped by wait4 below, which also gives its usage.
            // While the child runs the call still returns 0, but si_pid stays 0, hence the second
            // test.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                && info.si_pid == pid_) {
                break;
            }
            if (deadline.expired()) {
                timedOut = true;
                break;
            }
            ::usleep(2000);
        }
    }
    // SIGKILL cannot be ignored or caught, unlike a gentler signal. The number is still the
    // child's, as nothing has reaped it yet.
    if (timedOut) {
        ::kill(pid_, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            systemFailure(errno, "wait4");
        }
    }
    ExitStatus result = statusOf(status, usage);
    result.timedOut = timedOut;
    status_ = result;
    // May add up to 2 seconds to the timeout when another process keeps standard error open.
    finishStderr(stderrGrace);
    return result;
}

long HostProcess::peakRssNowKiB() const
{
    if (status_ || pid_ <= 0) {
        return 0;
    }
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // A line such as VmHWM: 5120 kB gives 5120: the text after the 6-character label is
            // read as a number, which stops before the unit.
            std::istringstream value(line.substr(6));
            long kib = 0;
            value >> kib;
            return kib;
        }
    }
    return 0;
}

std::string HostProcess::stderrText() const
{
    // Returns a copy of what has arrived so far; the thread may still be appending while the host
    // runs.
    const std::lock_guard<std::mutex> lock(stderrMutex_);
    return stderrText_;
}

} // namespace orvalen::plugin::client
