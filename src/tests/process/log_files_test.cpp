// The log folder through the real program, with several hosts of one user at once: no host
// removes a file that another one writes, and the folder keeps at most 50 log files.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "shared/message.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

/// The host keeps at most this many log files.
constexpr std::size_t kFileLimit = 50;

std::string readFile(const fs::path &file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isLogName(const std::string &name)
{
    static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}_\d{6}\.log)");
    return std::regex_match(name, pattern);
}

/// The regular files of the folder named as log files.
std::vector<fs::path> logFiles(const fs::path &dir)
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (isLogName(entry.path().filename().string())
            && fs::is_regular_file(fs::symlink_status(entry.path()))) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

/// Log files of earlier runs, older than anything a host writes now: the oldest first.
void plantEarlierFiles(const fs::path &dir, int count)
{
    fs::create_directories(dir);
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "2020-01-%02d_%06d.log", 1 + i / 24, i);
        std::ofstream(dir / name) << "earlier run " << i << "\n";
        fs::last_write_time(dir / name, now - (count - i + 10) * 3600);
    }
}

/// The log file that the process `pid` has open in `dir` (" (deleted)" at its end when it was
/// removed); empty when it has none open there.
std::string openLogFile(pid_t pid, const fs::path &dir)
{
    const std::string prefix = fs::canonical(dir).string() + "/";
    boost::system::error_code error;
    for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", error), end;
         !error && entry != end;
         entry.increment(error)) {
        const fs::path target = fs::read_symlink(entry->path(), error);
        if (!error && target.string().rfind(prefix, 0) == 0
            && target.string().find(".log") != std::string::npos) {
            return target.string();
        }
    }
    return {};
}

bool endsWithDeleted(const std::string &file)
{
    static const std::string mark = " (deleted)";
    return file.size() >= mark.size()
           && file.compare(file.size() - mark.size(), mark.size(), mark) == 0;
}

/// A started host of `tree`: its three start-up frames read.
std::unique_ptr<client::HostProcess> startHost(const host::HostTree &tree)
{
    auto process = std::make_unique<client::HostProcess>(
        host::headlessHost(tree.program().string(), {"chrome-extension://x/"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(process->readFrame(host::hostDeadline)) << process->stderrText();
    }
    return process;
}

/// Sends one echo and waits for its answer; in debug mode the host logs its contents (one
/// line cut at 64 KiB).
void echo(client::HostProcess &process, const std::string &id, bool large = false)
{
    auto request = client::makeRequest("system", "echo", id, large ? std::string(80000, 'd') : "x");
    if (large) {
        request.mode = "debug";
    }
    process.send(request, host::hostDeadline);
    const auto reply = process.readReply(host::hostDeadline);
    ASSERT_TRUE(reply) << process.stderrText().substr(0, 4096);
    EXPECT_EQ(reply->message.id, id);
}

/// Lets the host log until it has started `rotations` new files; `check` runs after every
/// request. Bounded: a host that never rotates fails the test.
template <typename Check>
void rotate(client::HostProcess &process, const fs::path &dir, int rotations, Check check)
{
    std::string current = openLogFile(process.pid(), dir);
    int seen = 0;
    // About 64 KiB a request: a 10 MiB file takes some 160.
    for (int i = 0; i < 400 * rotations && seen < rotations; ++i) {
        echo(process, "busy " + std::to_string(i), true);
        // Empty when looked at between closing one file and opening the next.
        const std::string now = openLogFile(process.pid(), dir);
        if (!now.empty() && now != current) {
            ++seen;
            current = now;
        }
        check();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(seen, rotations);
}

void endHost(client::HostProcess &process)
{
    process.closeInput();
    const auto status = process.wait(host::hostDeadline);
    EXPECT_FALSE(status.timedOut);
    EXPECT_EQ(status.shellCode(), 0) << process.stderrText().substr(0, 4096);
}

std::string allLogs(const fs::path &dir)
{
    std::string text;
    for (const auto &file : logFiles(dir)) {
        text += readFile(file);
    }
    return text;
}

} // namespace

TEST(LogFiles, AnIdleHostKeepsItsFileWhileABusyOneRotatesPastTheLimit)
{
    const host::HostTree tree;
    const fs::path logs = tree.folder() / "logs";
    plantEarlierFiles(logs, 48);
    const auto idle = startHost(tree);
    const std::string idleFile = openLogFile(idle->pid(), logs);
    ASSERT_NE(idleFile, "");
    // The idle host's file is the oldest of the folder.
    fs::last_write_time(idleFile, std::time(nullptr) - 1000 * 3600);

    const auto busy = startHost(tree);
    int idleLines = 0;
    rotate(*busy, logs, 4, [&] {
        const std::string now = openLogFile(idle->pid(), logs);
        ASSERT_EQ(now, idleFile);
        ASSERT_FALSE(endsWithDeleted(now));
        EXPECT_LE(logFiles(logs).size(), kFileLimit + 2);
        // Now and then a line of the idle host.
        if (idleLines < 20) {
            echo(*idle, "idle line " + std::to_string(idleLines++));
        }
    });
    ASSERT_TRUE(fs::exists(idleFile));
    endHost(*busy);
    echo(*idle, "idle line " + std::to_string(idleLines++));
    endHost(*idle);

    EXPECT_EQ(logFiles(logs).size(), kFileLimit);
    const std::string logged = allLogs(logs);
    for (int i = 0; i < idleLines; ++i) {
        EXPECT_NE(logged.find("id: idle line " + std::to_string(i) + ", "), std::string::npos) << i;
    }
}

TEST(LogFiles, EightHostsAtOnceKeepTheFolderAtTheLimit)
{
    const host::HostTree tree;
    const fs::path logs = tree.folder() / "logs";
    plantEarlierFiles(logs, 48);
    std::vector<std::unique_ptr<client::HostProcess>> hosts;
    for (int i = 0; i < 8; ++i) {
        hosts.push_back(startHost(tree));
    }
    std::atomic<std::size_t> most{0};
    const auto count = [&] {
        const std::size_t files = logFiles(logs).size();
        for (std::size_t seen = most; files > seen && !most.compare_exchange_weak(seen, files);) {}
        EXPECT_LE(files, kFileLimit + hosts.size());
    };
    // All of them at once, each rotating twice.
    std::vector<std::thread> busy;
    for (auto &process : hosts) {
        busy.emplace_back([&, process = process.get()] { rotate(*process, logs, 2, count); });
    }
    for (auto &thread : busy) {
        thread.join();
    }
    for (auto &process : hosts) {
        endHost(*process);
    }
    EXPECT_GT(most.load(), kFileLimit);
    // Two collectors at work at once may each remove a file for the same excess.
    const std::size_t left = logFiles(logs).size();
    EXPECT_LE(left, kFileLimit);
    EXPECT_GE(left, kFileLimit - hosts.size());
    // The oldest went: what remains of the earlier runs is their newest.
    EXPECT_FALSE(fs::exists(logs / "2020-01-01_000000.log"));
}

// A folder with 500 log files, writable by others, holding entries of other kinds: the host
// logs as ever and, when it ends, leaves 50 log files and every other entry as it was.
TEST(LogFiles, AFolderOfManyFilesAndOtherEntriesKeepsFiftyLogFilesAndTheRest)
{
    const host::HostTree tree;
    const fs::path logs = tree.folder() / "logs";
    plantEarlierFiles(logs, 500);
    ::chmod(logs.c_str(), 0777);
    const fs::path outside = tree.folder() / "outside.txt";
    std::ofstream(outside.string()) << "not a log";
    const std::vector<fs::path> others{logs / "notes.txt",
                                       logs / "2019-01-01_000000.log.bak",
                                       logs / "2019-01-01_000000.LOG",
                                       logs / "1999-01-01_00000.log"};
    for (const auto &file : others) {
        std::ofstream(file.string()) << "someone else's";
        fs::last_write_time(file, std::time(nullptr) - 100000 * 3600);
    }
    fs::create_symlink(outside, logs / "2019-01-01_000001.log");
    fs::create_directory(logs / "2019-01-01_000002.log");

    const auto process = startHost(tree);
    echo(*process, "among many files");
    endHost(*process);
    EXPECT_NE(process->stderrText().find("among many files"), std::string::npos);

    const auto files = logFiles(logs);
    EXPECT_EQ(files.size(), kFileLimit);
    EXPECT_NE(readFile(files.back()).find("among many files"), std::string::npos);
    EXPECT_FALSE(fs::exists(logs / "2020-01-01_000000.log"));
    for (const auto &file : others) {
        EXPECT_EQ(readFile(file), "someone else's") << file;
    }
    EXPECT_TRUE(fs::is_symlink(logs / "2019-01-01_000001.log"));
    EXPECT_EQ(readFile(outside), "not a log");
    EXPECT_TRUE(fs::is_directory(logs / "2019-01-01_000002.log"));
    ::chmod(logs.c_str(), 0700);
}

// A host alone keeps 50 files: the oldest of earlier runs go when it ends.
TEST(LogFiles, OneHostAloneKeepsFiftyFiles)
{
    const host::HostTree tree;
    const fs::path logs = tree.folder() / "logs";
    plantEarlierFiles(logs, 55);
    const auto process = startHost(tree);
    echo(*process, "alone");
    endHost(*process);
    const auto files = logFiles(logs);
    EXPECT_EQ(files.size(), kFileLimit);
    for (int i = 0; i < 6; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "2020-01-01_%06d.log", i);
        EXPECT_FALSE(fs::exists(logs / name)) << name;
    }
    EXPECT_TRUE(fs::exists(logs / "2020-01-03_000054.log"));
    EXPECT_NE(readFile(files.back()).find("alone"), std::string::npos);
}

// A log file removed while the host writes it: the host goes on in a new file of its own.
TEST(LogFiles, AFileRemovedWhileTheHostWritesItGivesWayToANewOne)
{
    const host::HostTree tree;
    const fs::path logs = tree.folder() / "logs";
    const auto process = startHost(tree);
    const std::string first = openLogFile(process->pid(), logs);
    ASSERT_NE(first, "");
    fs::remove(first);
    echo(*process, "after the removal");
    const std::string second = openLogFile(process->pid(), logs);
    // A file in the folder again (within the same second under the same name).
    EXPECT_NE(second, "");
    EXPECT_FALSE(endsWithDeleted(second)) << second;
    EXPECT_TRUE(fs::exists(second));
    echo(*process, "still answering");
    endHost(*process);
    EXPECT_NE(process->stderrText().find("after the removal"), std::string::npos);
    const std::string logged = allLogs(logs);
    EXPECT_NE(logged.find("after the removal"), std::string::npos) << logged;
    EXPECT_NE(logged.find("still answering"), std::string::npos);
}

// 50 log files dated after now (written while the clock stood ahead) and hosts that run now:
// every host keeps its own file when it ends, and the future-dated files go first. Files of
// the last hour are collected as ever: the oldest go.
TEST(LogFiles, FutureDatedFilesGoFirstAndEveryHostKeepsItsOwn)
{
    const std::time_t now = std::time(nullptr);

    struct Case
    {
        const char *what;
        std::time_t firstDate; ///< the date of the first planted file; one second apart
        bool future;
    };

    std::tm in2031{};
    in2031.tm_year = 2031 - 1900;
    in2031.tm_mon = 5;
    in2031.tm_mday = 1;
    const std::vector<Case> cases{{"an hour ahead", now + 3600, true},
                                  {"in 2031", std::mktime(&in2031), true},
                                  {"the last hour", now - 3000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const host::HostTree tree;
        const fs::path logs = tree.folder() / "logs";
        fs::create_directories(logs);
        std::vector<fs::path> planted;
        for (int i = 0; i < static_cast<int>(kFileLimit); ++i) {
            const std::time_t date = c.firstDate + i;
            std::tm local{};
            ::localtime_r(&date, &local);
            char name[64];
            std::strftime(name, sizeof name, "%Y-%m-%d_%H%M%S.log", &local);
            planted.push_back(logs / name);
            std::ofstream(planted.back().string()) << "planted " << i << "\n";
            fs::last_write_time(planted.back(), date);
        }
        std::vector<std::string> own;
        for (int run = 1; run <= 3; ++run) {
            const auto process = startHost(tree);
            own.push_back(openLogFile(process->pid(), logs));
            ASSERT_NE(own.back(), "");
            echo(*process, "run " + std::to_string(run));
            endHost(*process);

            EXPECT_EQ(logFiles(logs).size(), kFileLimit) << "after run " << run;
            for (int earlier = 0; earlier < run; ++earlier) {
                EXPECT_TRUE(fs::exists(own[earlier])) << "the file of run " << earlier + 1;
            }
            EXPECT_NE(readFile(own.back()).find("id: run " + std::to_string(run) + ", "),
                      std::string::npos);
            // The files that went are the first planted ones: for future dates because they
            // go before any other, for the last hour because they are the oldest.
            for (int i = 0; i < static_cast<int>(kFileLimit); ++i) {
                EXPECT_EQ(fs::exists(planted[i]), i >= run) << planted[i] << " after run " << run;
            }
        }
    }
}
