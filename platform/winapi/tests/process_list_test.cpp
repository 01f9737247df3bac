/*
 * Tests listing and ending processes by the program they run, not by its file name. The fixture
 * puts two copies of a sleeping program in separate folders and starts them with spawn, or forks
 * this test program with forkWaiting when a child has to react to SIGTERM in a chosen way. Each
 * started pid goes into `children`; endingSignal reaps one and takes it out again, and TearDown
 * kills and reaps what is left before it deletes the folders.
 */
#include "winapi/process_list.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

extern char **environ;

namespace {

// Two copies of one program under the same file name in two folders: the same name, two
// different programs.
class ProcessListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = fs::path(std::getenv("HOME")) / "processes";
        // A run that was cut short may have left the folder behind, and copy_file fails on a
        // target that exists.
        fs::remove_all(root);
        for (const char *folder : {"one", "two"}) {
            fs::create_directories(root / folder);
            fs::copy_file("/bin/sleep", root / folder / "worker");
            fs::permissions(root / folder / "worker", fs::owner_all);
        }
    }

    void TearDown() override
    {
        // Only unreaped children may be in the list: a reaped pid can be given to a new process,
        // which this would then kill.
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(root);
    }

    pid_t spawn(const char *folder)
    {
        const std::string program = (root / folder / "worker").string();
        // The worker sleeps for 30 seconds, so it ends by itself if TearDown is never reached.
        std::vector<char *> argv{
            const_cast<char *>(program.c_str()), const_cast<char *>("30"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(0, ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ));
        children.push_back(pid);
        return pid;
    }

    // Forks a child that ignores SIGTERM (or not) and waits to be killed; returns once the
    // child has set up its signal handling, so that no signal can come before it.
    pid_t forkWaiting(bool ignoreTerm)
    {
        // The pipe carries no data. The child closes its write end once its signal handling is
        // set, and the parent's read then returns 0 for end of file. The parent closes its own
        // write end first, or the read would never return.
        int ready[2];
        EXPECT_EQ(0, ::pipe(ready));
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (ignoreTerm) {
                ::signal(SIGTERM, SIG_IGN);
            }
            ::close(ready[1]);
            for (;;) {
                ::pause();
            }
        }
        children.push_back(pid);
        ::close(ready[1]);
        char byte = 0;
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(ready[0]);
        return pid;
    }

    // The signal that ended `pid`, 0 when it exited; reaps it.
    int endingSignal(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        children.erase(std::remove(children.begin(), children.end(), pid), children.end());
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    ProcessImage image(const char *folder)
    {
        return *imageOfFile((root / folder / "worker").string());
    }

    fs::path root;
    std::vector<pid_t> children;
};

} // namespace

TEST_F(ProcessListTest, ListsTheProcessesOfOneProgramOnly)
{
    const pid_t first = spawn("one");
    const pid_t second = spawn("one");
    const pid_t other = spawn("two");

    EXPECT_EQ((std::set<std::int64_t>{first, second}), listProcesses(image("one")));
    EXPECT_EQ((std::set<std::int64_t>{other}), listProcesses(image("two")));
}

TEST_F(ProcessListTest, CurrentImageListsThisProcess)
{
    EXPECT_EQ(1u, listProcesses(currentImage()).count(::getpid()));
    EXPECT_FALSE(imageOfFile((root / "missing").string()));
}

TEST_F(ProcessListTest, TerminatesWithSigtermAndSkipsOtherPrograms)
{
    const pid_t first = spawn("one");
    const pid_t second = spawn("one");
    const pid_t other = spawn("two");

    const auto started = std::chrono::steady_clock::now();
    // A grace period far beyond any load: ending before it shows no one waited for it.
    const auto result = terminateProcesses({first, second, other}, image("one"), 60s);

    // The ended workers stay zombies until endingSignal reaps them, so terminateProcesses has to
    // count a zombie as gone; otherwise it would wait out the 60 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ((std::set<std::int64_t>{first, second}), result.signalled);
    EXPECT_TRUE(result.killed.empty());
    EXPECT_EQ(SIGTERM, endingSignal(first));
    EXPECT_EQ(SIGTERM, endingSignal(second));
    EXPECT_TRUE(listProcesses(image("two")).count(other));
}

TEST_F(ProcessListTest, KillsOnlyAfterTheGracePeriod)
{
    // Forked children run this very test program, so currentImage() matches both of them and the
    // test process itself, which must be left out.
    const pid_t stubborn = forkWaiting(true);
    const pid_t polite = forkWaiting(false);
    const pid_t self = ::getpid();

    const auto started = std::chrono::steady_clock::now();
    const auto result = terminateProcesses({stubborn, polite, self}, currentImage(), 400ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The stubborn child outlives SIGTERM, so the whole 400 ms have to pass before SIGKILL.
    EXPECT_GE(elapsed, 400ms);
    EXPECT_EQ((std::set<std::int64_t>{stubborn, polite}), result.signalled);
    EXPECT_EQ((std::set<std::int64_t>{stubborn}), result.killed);
    EXPECT_EQ(SIGKILL, endingSignal(stubborn));
    EXPECT_EQ(SIGTERM, endingSignal(polite));
}
