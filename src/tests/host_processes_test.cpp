/*
 * Runs copies of the helper program as real processes and checks that they find each other and
 * that Exit in one ends the rest. The same binary is started as one/plugin and two/plugin, so
 * hosts must be told apart by the file they run, not by its name or contents. A test starts
 * helpers, reads their first line, may write "exit" to one, then examines output and exit status.
 */
#include "src/host_processes.h"

#include <QProcess>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

// How long a step may take at most on a busy machine; each wait returns as soon as it is done.
constexpr int kDeadlineMs = 120000;

// Copies of the helper program: two folders, one file name, two different programs.
class HostProcessesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = fs::path(std::getenv("HOME")) / "hosts";
        // Folders left by an interrupted run would make copy_file() fail, as it refuses an
        // existing target by default.
        fs::remove_all(root);
        for (const char *folder : {"one", "two"}) {
            fs::create_directories(root / folder);
            fs::copy_file(HOST_TEST_HELPER, root / folder / "plugin");
        }
    }

    void TearDown() override
    {
        for (auto &process : processes) {
            // A "list" helper waits for its input to end and "stubborn" ignores SIGTERM, so only a
            // kill is sure to end them.
            process->kill();
            process->waitForFinished(kDeadlineMs);
        }
        fs::remove_all(root);
    }

    QProcess &start(const char *folder, const QStringList &arguments)
    {
        // Held by pointer, so the references returned earlier stay valid when the vector grows.
        processes.push_back(std::make_unique<QProcess>());
        QProcess &process = *processes.back();
        // The helper logs to standard error, which must not mix with the replies that are
        // compared.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QString::fromStdString((root / folder / "plugin").string()), arguments);
        EXPECT_TRUE(process.waitForStarted(kDeadlineMs));
        return process;
    }

    static std::string line(QProcess &process)
    {
        while (!process.canReadLine() && process.waitForReadyRead(kDeadlineMs)) {}
        return process.readLine().trimmed().toStdString();
    }

    static std::string ids(std::initializer_list<QProcess *> list)
    {
        // Sorted as numbers, like the helper's own set: 999 comes before 1000, which sorting as
        // text would reverse.
        std::set<std::int64_t> sorted;
        for (auto *process : list) {
            sorted.insert(process->processId());
        }
        std::ostringstream text;
        for (const auto id : sorted) {
            text << (text.tellp() ? " " : "") << id;
        }
        return text.str();
    }

    fs::path root;
    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace

TEST_F(HostProcessesTest, EachCopyListsBothAndNotTheOtherProgram)
{
    // "2" makes each helper wait until it sees two hosts, itself included, so it does not matter
    // which starts first.
    QProcess &first = start("one", {"list", "2"});
    QProcess &second = start("one", {"list", "2"});
    QProcess &other = start("two", {"list", "1"});

    const std::string both = ids({&first, &second});
    EXPECT_EQ(both, line(first));
    EXPECT_EQ(both, line(second));
    EXPECT_EQ(ids({&other}), line(other));
}

TEST_F(HostProcessesTest, ExitFromOneEndsAllThree)
{
    QProcess &first = start("one", {"serve"});
    QProcess &second = start("one", {"serve"});
    QProcess &third = start("one", {"serve"});
    QProcess &other = start("two", {"serve"});
    for (QProcess *process : {&first, &second, &third, &other}) {
        // "ready" is printed once the SIGTERM handler is in place. A helper signalled earlier
        // could die without its "interrupted" line.
        ASSERT_EQ("ready", line(*process));
    }

    // Each is asked to end and begins to. One that ends by itself quits the normal way; one
    // still tearing down when the grace period has passed (a busy machine, a sanitizer's
    // checks at exit) is killed then, which is what the grace period is for.
    second.write("exit\n");
    ASSERT_TRUE(second.waitForBytesWritten(kDeadlineMs));
    for (QProcess *process : {&first, &second, &third}) {
        ASSERT_TRUE(process->waitForFinished(kDeadlineMs));
        const std::string output = process->readAllStandardOutput().toStdString();
        if (process->exitStatus() == QProcess::NormalExit) {
            EXPECT_EQ(0, process->exitCode());
            EXPECT_EQ("interrupted\nquit\n", output);
        } else {
            // For a process ended by a signal, the exit code is the signal's number. How far it
            // got is open, so only the start of its output is checked.
            EXPECT_EQ(SIGKILL, process->exitCode());
            EXPECT_EQ(0u, output.rfind("interrupted\n", 0)) << output;
        }
    }
    EXPECT_EQ(QProcess::Running, other.state());
}

TEST_F(HostProcessesTest, KillsOnlyAfterTheGracePeriod)
{
    QProcess &stubborn = start("one", {"stubborn"});
    QProcess &exiting = start("one", {"serve"});
    ASSERT_EQ("ready", line(stubborn));
    ASSERT_EQ("ready", line(exiting));

    // Taken before the request, so the measured time cannot come out shorter than the wait itself.
    const auto started = std::chrono::steady_clock::now();
    exiting.write("exit\n");
    ASSERT_TRUE(exiting.waitForBytesWritten(kDeadlineMs));
    ASSERT_TRUE(stubborn.waitForFinished(kDeadlineMs));
    EXPECT_GE(std::chrono::steady_clock::now() - started, kExitGracePeriod);
    EXPECT_EQ(QProcess::CrashExit, stubborn.exitStatus());
    ASSERT_TRUE(exiting.waitForFinished(kDeadlineMs));
    EXPECT_EQ(QProcess::NormalExit, exiting.exitStatus());
    EXPECT_EQ("interrupted\nquit\n", exiting.readAllStandardOutput().toStdString());
}
