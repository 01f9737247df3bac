#pragma once

#include "nmh_client/frame.h"
#include "nmh_client/reply_assembler.h"
#include "shared/message.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvalen::plugin::client {

/// How a child process ended.
struct ExitStatus
{
    /// The process called exit (or returned from main).
    bool exited = false;
    /// Its exit code when it exited.
    int code = -1;
    /// The signal that ended it otherwise.
    int signal = 0;
    /// `wait` ran out of time and killed it (with SIGKILL).
    bool timedOut = false;
    /// Peak resident set size in KiB (`ru_maxrss` of wait4). The child is forked, and Linux
    /// counts the forked copy's resident size (this process's at the moment of the start) in
    /// it too: start the host before holding much, or use `HostProcess::peakRssNowKiB`.
    long peakRssKiB = 0;

    /// The exit code, or 128 + the signal number, as a shell reports it.
    int shellCode() const { return exited ? code : 128 + signal; }
};

/// A host program run as the browser runs a native-messaging host: its standard input and
/// output are pipes to this object (started with fork and execve, signals at their defaults),
/// its standard error is captured on a thread of its own (so
/// the child can never block on it) or left as this process's. No shell is involved.
///
/// One thread writes and one thread reads at a time (they may be two threads: the directions
/// are independent). Writes do not read: a caller that sends much to a host that answers much
/// before reading on must read in between, or from another thread (the pipes hold 64 KiB).
/// The destructor kills (SIGKILL) and reaps a child that still runs.
class HostProcess final
{
public:
    struct Options
    {
        /// Path of the program (not searched in PATH).
        std::string program;
        /// Arguments after the program name.
        std::vector<std::string> arguments;
        /// Set in the child's environment over this process's.
        std::map<std::string, std::string> environment;
        /// Names removed from the child's environment.
        std::vector<std::string> unsetEnvironment;
        /// The child's working directory; empty: this process's.
        std::string workingDirectory;
        /// Capture standard error (`stderrText`); false leaves it as this process's.
        bool captureStderr = true;
    };

    /// Starts the program; raises std::system_error when it cannot be started.
    explicit HostProcess(Options options);

    HostProcess(std::string program,
                std::vector<std::string> arguments,
                std::map<std::string, std::string> environment = {});

    ~HostProcess();

    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    pid_t pid() const { return pid_; }

    /// Writes one frame with `body` (a JSON text, or anything a test wants to send).
    void sendFrame(std::string_view body, std::chrono::milliseconds timeout = noTimeout);

    /// Writes bytes as they are, unframed (a bare length, a broken frame).
    void sendRaw(std::string_view bytes, std::chrono::milliseconds timeout = noTimeout);

    /// Writes one frame with the JSON text of `message`.
    void send(const format::Message &message, std::chrono::milliseconds timeout = noTimeout);

    /// Writes each message as one frame, in order.
    void sendAll(const std::vector<format::Message> &messages,
                 std::chrono::milliseconds timeout = noTimeout);

    /// The next frame's body; nullopt at the end of the host's output. Errors as `client::readFrame`.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout);

    /// The next frame read as a message; nullopt at the end of output. A frame that is no
    /// message raises ProtocolError.
    std::optional<format::Message> readMessage(std::chrono::milliseconds timeout);

    /// Reads frames until one reply is complete (a whole message, or chunks 1..N joined);
    /// nullopt when output ends before its first frame. Output ending inside a chunked reply
    /// raises ShortFrame. `timeout` covers the whole reply.
    std::optional<Reply> readReply(std::chrono::milliseconds timeout);

    /// Every byte the host writes from now until its output ends (after it exited, the bytes it
    /// left behind, to check that no stray bytes follow the last frame).
    std::string readRemaining(std::chrono::milliseconds timeout);

    /// Closes the host's standard input: the end of input it sees when the browser goes.
    void closeInput();

    /// Closes the reading end of the host's standard output: the host's next write fails, as
    /// when the browser has gone while the host was answering.
    void closeOutput();

    /// Sends a signal to the host.
    void signal(int number);

    /// Waits for the host to end and reaps it; kills it with SIGKILL when `timeout` runs out
    /// (`timedOut` is then set). Once reaped, later calls give the same status. Also waits a
    /// little for the captured standard error to end.
    ExitStatus wait(std::chrono::milliseconds timeout);

    /// Whether the host has been reaped.
    bool reaped() const { return status_.has_value(); }

    /// The host's high-water resident size in KiB now (VmHWM), 0 when unknown or after it
    /// ended. Unlike `ExitStatus::peakRssKiB` it holds nothing of the spawning process.
    long peakRssNowKiB() const;

    /// Standard error as captured so far.
    std::string stderrText() const;

    std::size_t bytesSent() const { return bytesSent_; }

    std::size_t bytesReceived() const { return bytesReceived_; }

private:
    void start();
    void drainStderr();
    void finishStderr(std::chrono::milliseconds grace);
    void closeDescriptor(int &fd);

    Options options_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    /// Wakes the standard-error thread so that it ends even if a grandchild holds the pipe.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::optional<ExitStatus> status_;
    std::size_t bytesSent_ = 0;
    std::size_t bytesReceived_ = 0;

    std::thread stderrThread_;
    /// Guards `stderrText_` and `stderrDone_`.
    mutable std::mutex stderrMutex_;
    std::condition_variable stderrEnded_;
    std::string stderrText_;
    bool stderrDone_ = false;
};

} // namespace orvalen::plugin::client
