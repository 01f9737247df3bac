/*
 * Runs a function or a program in a forked child and returns what it wrote to descriptors 1 and 2
 * and how it ended. Both runners create the pipes before the fork, close the child's ends in the
 * parent, drain the output and only then reap the child. The order matters: a write end left open
 * in the parent would keep end of file from coming, and a child blocked on a full, unread pipe
 * would never exit.
 */
#include "testing/child_process.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvalen::plugin::testing {

namespace {

struct Pipe
{
    int fds[2] = {-1, -1};

    Pipe()
    {
        // Close-on-exec leaves an executed program only the copies dup2 makes. Otherwise it would
        // hold the write end of its own input and never see that input end.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }

    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }

    void closeEnd(int end)
    {
        if (fds[end] >= 0) {
            ::close(fds[end]);
            // Makes a second call harmless; the number may already belong to another descriptor.
            fds[end] = -1;
        }
    }
};

// Reads both capture pipes until the child closes them, while feeding its input.
void collect(Pipe &out, Pipe &err, Pipe *in, const std::string &input, ChildResult &result)
{
    std::thread writer;
    if (in) {
        // Input goes from its own thread because the child may stop reading until its output is
        // drained; one thread doing both could deadlock.
        writer = std::thread([in, &input] {
            // A child that exits before reading all its input must not kill the test
            // with SIGPIPE: blocked here, the write fails with EPIPE instead.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            size_t done = 0;
            while (done < input.size()) {
                const ssize_t n = ::write(in->fds[1], input.data() + done, input.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            // Gives the child end of file, without which a program reading to the end would wait
            // forever.
            in->closeEnd(1);
        });
    }
    std::array<pollfd, 2> polls{{{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&result.output, &result.errors};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and ends
            // that stream.
            if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so the other pipe is still waited for.
                polls[i].fd = -1;
                --open;
            }
        }
    }
    if (writer.joinable()) {
        // The writer uses the caller's pipe and input by reference, so it must finish before they
        // go away.
        writer.join();
    }
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child killed by signal 9 gives 128 + 9 = 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PLUGIN_TESTING_LEAK_CHECKED 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define PLUGIN_TESTING_LEAK_CHECKED 1
#endif

#ifdef PLUGIN_TESTING_LEAK_CHECKED
namespace {
// Set after the fork in the child's own memory, so the parent's copy stays false.
bool forkedChild = false;
}

// Asked by LeakSanitizer before its check at exit. A child forked from a test has only the
// forking thread: whatever the parent's other threads held looks unreachable in it, so a
// child that ends through exit() would report those objects as leaks.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return forkedChild ? 1 : 0;
}
#endif

ChildResult runInChild(const std::function<int()> &body)
{
    Pipe out;
    Pipe err;
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
#ifdef PLUGIN_TESTING_LEAK_CHECKED
        forkedChild = true;
#endif
        ::dup2(out.fds[1], 1);
        ::dup2(err.fds[1], 2);
        int code = 1;
        // No exception may pass this point, or the child would unwind into its copy of the calling
        // test. The child leaves through _exit, which flushes no stdio buffers, so `body` must
        // flush what it wants captured.
        try {
            code = body();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    out.closeEnd(1);
    err.closeEnd(1);
    ChildResult result;
    collect(out, err, nullptr, {}, result);
    result.exitCode = waitFor(pid);
    return result;
}

ChildResult runProgram(const std::string &program,
                       const std::vector<std::string> &arguments,
                       const std::string &input)
{
    Pipe in;
    Pipe out;
    Pipe err;
    // Built before the fork, so the child need not allocate before execv. The pointers borrow from
    // `program` and `arguments`.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // execv does not search PATH and returns only on failure, which then shows as exit code 127.
    if (pid == 0) {
        ::dup2(in.fds[0], 0);
        ::dup2(out.fds[1], 1);
        ::dup2(err.fds[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // With the parent's read end closed, writing to a child that has gone fails instead of
    // blocking on a full pipe.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    ChildResult result;
    collect(out, err, &in, input, result);
    result.exitCode = waitFor(pid);
    return result;
}

std::string describe(const ChildResult &result)
{
    return "exit code " + std::to_string(result.exitCode) + "\n--- standard output ---\n"
           + result.output + "\n--- standard error ---\n" + result.errors;
}

} // namespace orvalen::plugin::testing
