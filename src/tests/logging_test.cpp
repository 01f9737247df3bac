/*
 * Checks the log set-up against real files. Each test empties the same folder under $HOME, runs
 * the logging calls in a child process, and then reads from the parent what the child left in the
 * folder and on its output streams. Sinks and filters therefore never pile up in the test process,
 * and the files are closed before they are read. Because the folder is shared, the tests must not
 * run at the same time under one $HOME.
 */
#include "src/logging.h"

#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/trivial.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;

namespace {

// Removes the whole folder first, so file counts start from zero; `name` must be something under
// $HOME that may be lost. HOME has to be set.
fs::path freshDir(const std::string &name)
{
    const fs::path dir = fs::path(std::getenv("HOME")) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The whole name must match, so "2020-01-01_000000.log" counts, while "unrelated.txt" or a name
// with a further suffix does not.
std::vector<fs::path> logFiles(const fs::path &dir)
{
    static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}_\d{6}\.log)");
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (std::regex_match(entry.path().filename().string(), pattern)) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified. The names have fixed-width, zero-padded fields, so sorting
    // them as text puts the newest last.
    std::sort(files.begin(), files.end());
    return files;
}

std::string readAll(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Closing every sink hands the open file over to its collector.
void closeLogging()
{
    boost::log::core::get()->remove_all_sinks();
}

} // namespace

TEST(Logging, InfoAndAboveReachStandardErrorAndTheFileNeverStandardOutput)
{
    const fs::path dir = freshDir("logs");
    const auto child = orvalen::plugin::testing::runInChild([&] {
        // 0xA00000 bytes is 10 MiB, far more than is written here, so exactly one file is
        // expected.
        initLogging(dir, 0xA00000, 50, severity_level::info, true);
        BOOST_LOG_TRIVIAL(debug) << "Command line parameters: secret";
        BOOST_LOG_TRIVIAL(trace) << "trace line";
        BOOST_LOG_TRIVIAL(info) << "nmh: started";
        BOOST_LOG_TRIVIAL(error) << "session: failed";
        closeLogging();
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.errors;
    EXPECT_EQ(child.output, "");
    EXPECT_NE(child.errors.find("<info>: nmh: started"), std::string::npos) << child.errors;
    EXPECT_NE(child.errors.find("<error>: session: failed"), std::string::npos);
    EXPECT_EQ(child.errors.find("Command line parameters"), std::string::npos);
    EXPECT_EQ(child.errors.find("trace line"), std::string::npos);

    const auto files = logFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readAll(files.front());
    // The message must follow the braces directly: the file's format has no severity, unlike the
    // one on standard error.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\[\d{4}-\w{3}-\d{2} [\d:.]+\] \{0x[0-9a-f]+\}: nmh: started\n)")))
        << text;
    EXPECT_EQ(text.find("Command line parameters"), std::string::npos);
    EXPECT_EQ(text.find("<info>"), std::string::npos);
}

TEST(Logging, KeepsAtMostTheGivenNumberOfFilesCountingEarlierRuns)
{
    const fs::path dir = freshDir("logs");
    for (int i = 0; i < 55; ++i) {
        char name[64];
        // Names and ages run in the same order: i = 0 gives 2020-01-01_000000.log, 55 hours old,
        // and i = 54 gives 2020-01-03_000054.log, one hour old.
        std::snprintf(name, sizeof name, "2020-01-%02d_%06d.log", 1 + i / 24, i);
        // The temporary stream closes at the end of this statement, so its write cannot overwrite
        // the time set next.
        std::ofstream(dir / name) << "old run " << i << "\n";
        // The collector removes files by age, oldest first.
        fs::last_write_time(dir / name, std::time(nullptr) - (55 - i) * 3600);
    }
    std::ofstream(dir / "unrelated.txt") << "not a log";
    const auto child = orvalen::plugin::testing::runInChild([&] {
        initLogging(dir, 0xA00000, 50, severity_level::info, false);
        BOOST_LOG_TRIVIAL(info) << "this run";
        closeLogging();
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.errors;
    const auto files = logFiles(dir);
    // 55 old files and one new make 56, so six must go. If unrelated.txt were counted too, only 49
    // logs would remain.
    EXPECT_EQ(files.size(), 50u);
    // The oldest went; this run's file stays.
    EXPECT_FALSE(fs::exists(dir / "2020-01-01_000000.log"));
    EXPECT_NE(readAll(files.back()).find("this run"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "unrelated.txt"));
}

TEST(Logging, RotatesAtTheGivenSize)
{
    const fs::path dir = freshDir("logs");
    const auto child = orvalen::plugin::testing::runInChild([&] {
        initLogging(dir, 200, 50, severity_level::info, false);
        for (int second = 0; second < 3; ++second) {
            for (int i = 0; i < 5; ++i) {
                BOOST_LOG_TRIVIAL(info) << "line " << second << ' ' << i << std::string(40, 'x');
            }
            // File names resolve to one second; waiting longer gives each round a name of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        closeLogging();
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.errors;
    const auto files = logFiles(dir);
    // Five lines of over 40 bytes each pass 200 bytes, so every round needs at least one new file.
    EXPECT_GE(files.size(), 3u);
    std::string all;
    for (const auto &file : files) {
        all += readAll(file);
    }
    EXPECT_NE(all.find("line 0 0"), std::string::npos);
    EXPECT_NE(all.find("line 2 4"), std::string::npos);
}

TEST(Logging, EveryRotationStartsANewFileEvenWithinOneSecond)
{
    const fs::path dir = freshDir("logs");
    constexpr std::uintmax_t rotation = 1000;
    const auto child = orvalen::plugin::testing::runInChild([&] {
        initLogging(dir, rotation, 50, severity_level::info, false);
        // Without a pause: most of these rotations fall into the same second.
        for (int i = 0; i < 20; ++i) {
            BOOST_LOG_TRIVIAL(info) << "line " << i << ' ' << std::string(300, 'x');
        }
        closeLogging();
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.errors;
    const auto files = logFiles(dir);
    // About 370 bytes a line: at most three lines to a file.
    EXPECT_GE(files.size(), 7u);
    std::string all;
    for (const auto &file : files) {
        // The file must change before the line that would exceed the limit, not after it.
        EXPECT_LE(fs::file_size(file), rotation) << file;
        all += readAll(file);
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(all.find("line " + std::to_string(i) + " x"), std::string::npos) << i;
    }
}

TEST(Logging, MessagesAreWrittenOnOneLineAndCutAtTheLineLimit)
{
    const fs::path dir = freshDir("logs");
    const auto child =
        orvalen::plugin::testing::runInChild([&] {
            initLogging(dir, 0xA00000, 50, severity_level::info, true);
            // The text after the line break imitates the start of a record. It must stay within
            // the first record, with the break written as a backslash and an "n".
            BOOST_LOG_TRIVIAL(info)
                << "nmh: got message id: ok\n[2026-Dec-16 21:00:00.000000] {0x1}: ui: forged";
            BOOST_LOG_TRIVIAL(info) << "big " << std::string(1u << 20, 'b');
            closeLogging();
            return 0;
        });
    ASSERT_EQ(child.exitCode, 0) << child.errors;
    const auto files = logFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readAll(files.front());
    for (const std::string &output : {text, child.errors}) {
        EXPECT_NE(output.find("id: ok\\n[2026-Dec-16 21:00:00.000000] {0x1}: ui: forged\n"),
                  std::string::npos)
            << output.substr(0, 400);
        EXPECT_EQ(output.find("\n[2026-Dec-16 21:00:00.000000] {0x1}"), std::string::npos);
        // The message has 4 + 1048576 bytes, of which 65536 are kept, so the line must end with an
        // ellipsis in UTF-8 and "(983044 bytes)".
        EXPECT_NE(
            output.find("\xE2\x80\xA6(" + std::to_string((1u << 20) + 4 - 65536) + " bytes)\n"),
            std::string::npos);
        // Leaves room for the kept 65536 bytes, the short record and the prefixes, but not for the
        // uncut message.
        EXPECT_LT(output.size(), 70000u);
    }
}
