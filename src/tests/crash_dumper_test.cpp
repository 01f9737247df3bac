/*
 * Checks that a crash leaves a minidump and a text report, and that an orderly exit removes both
 * files. The dumper is a single instance per process and a crash ends the process, so each
 * scenario runs in a child; the test process itself never sets the dumper up. A child reports
 * through its standard output and exit code, after which the parent reads the files in the dumps
 * folder. The crash functions are handed to crashInChild, which sets up the dumper, plants a
 * marker in memory and prints the pid before it calls them.
 */
#include "src/crash_dumper.h"

#include "testing/child_process.h"
#include "winapi/minidump.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using orvalen::plugin::testing::runInChild;

namespace {

// Lives in the crashing process only; neither file may carry it.
constexpr char kSecret[] = "secret-marker-7f3a91c2";

// Left out of the null-pointer check of undefined-behaviour builds: the test needs the
// access violation itself.
__attribute__((noinline, no_sanitize("null"))) void writeThroughNull()
{
    // The null pointer is read at run time, so the compiler cannot drop the write.
    static int *volatile target = nullptr;
    *target = 42;
}

// Kept out of line so that the exception has to leave a frame of its own before it reaches the
// noexcept function.
__attribute__((noinline)) void throwRuntimeError()
{
    throw std::runtime_error("unexpected");
}

// An exception that reaches the noexcept boundary calls std::terminate, so no catch block further
// up, such as one around the child's body, can swallow it.
void throwUncaught() noexcept
{
    throwRuntimeError();
}

// Recursion without end: the stack runs out, and the handler needs the alternate stack.
volatile int recursionLimit = 0x7fffffff; // never reached: the stack ends first

// The buffer makes each level use at least 256 bytes. The volatile accesses and the addition after
// the call stop the compiler from turning the recursion into a loop, which would never exhaust the
// stack.
__attribute__((noinline)) int recurse(volatile int depth)
{
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return depth < recursionLimit ? recurse(depth + 1) + frame[0] : 0;
}

void overflowTheStack()
{
    recurse(0);
}

// The join does not return, because the signal ends the whole process.
void crashOnAnotherThread()
{
    std::thread(writeThroughNull).join();
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask drops the file type bits and keeps the permissions, so results compare directly with
// values like 0600. A missing file gives 0.
unsigned modeOf(const fs::path &path)
{
    struct stat info
    {};

    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Writes to the descriptor directly. Text held in a stdio buffer would be lost when the process
// dies from a signal.
void say(const std::string &text)
{
    ::write(1, text.data(), text.size());
}

// Matches the form of the thread id in the report, for example 0x1A2B as "00001A2B".
std::string hex8(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Owns the folder that the children write to and the parent inspects.
class CrashDumperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dumps = fs::path(std::getenv("HOME")) / "data" / "dumps";
        // Removes the parent folder too, so the dumper has to create the whole path itself.
        fs::remove_all(dumps.parent_path());
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (fs::exists(dumps)) {
            for (const auto &entry : fs::directory_iterator(dumps)) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared. A missing folder counts as having no files.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A child that sets the dumper up the way the host does, prints its pid, then crashes
    // through `crash` with the secret on its stack and its heap.
    orvalen::plugin::testing::ChildResult crashInChild(void (*crash)())
    {
        const fs::path folder = dumps;
        return runInChild([folder, crash] {
            // Exit code 3 marks a failed setup, distinct from the 128 plus signal number that a
            // crash gives.
            if (setupCrashDumper(folder) != CrashDumper::InitOk) {
                return 3;
            }
            volatile char onStack[sizeof kSecret];
            std::memcpy(const_cast<char *>(onStack), kSecret, sizeof kSecret);
            char *onHeap = new char[sizeof kSecret];
            std::memcpy(onHeap, kSecret, sizeof kSecret);
            // Must come before the crash: the parent needs the pid to check the thread id in the
            // report and in the dump.
            say("pid=" + std::to_string(::getpid()) + "\n");
            crash();
            // Reached only if the crash function returns. The child then ends with 0, which fails
            // the parent's exit code check.
            delete[] onHeap;
            return 0;
        });
    }

    fs::path dumps;
};

} // namespace

TEST_F(CrashDumperTest, NormalRunLeavesNoFiles)
{
    const fs::path folder = dumps;
    const auto result = runInChild([folder]() -> int {
        if (setupCrashDumper(folder) != CrashDumper::InitOk) {
            return 3;
        }
        const CrashDumper &dumper = CrashDumper::instance();
        say(dumper.dumpPath() + "\n" + dumper.reportPath() + "\n");
        // Both files already exist while the process runs, so their owner-only modes can be
        // checked before any crash.
        const bool private_ = modeOf(dumper.dumpPath()) == 0600
                              && modeOf(dumper.reportPath()) == 0600 && modeOf(folder) == 0700;
        std::exit(private_ ? 0 : 4); // runs the singleton's clean-up
    });

    EXPECT_EQ(0, result.exitCode) << result.errors;
    EXPECT_EQ((dumps / "plugin.0.0.vlm.dmp").string() + "\n"
                  + (dumps / "plugin.0.0.vlm.err").string() + "\n",
              result.output);
    EXPECT_TRUE(fs::is_directory(dumps));
    EXPECT_TRUE(files().empty());
}

TEST_F(CrashDumperTest, TwoProcessesTakeIndexesZeroAndOne)
{
    // The first child signals through `ready` that it holds its index, then waits on `release` so
    // that it still holds it while the second one starts.
    int ready[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    const fs::path folder = dumps;
    orvalen::plugin::testing::ChildResult first;
    // runInChild returns only when its child has ended, so the waiting child needs a thread of its
    // own here.
    std::thread holder([&] {
        first = runInChild([&]() -> int {
            const int result = setupCrashDumper(folder);
            say(CrashDumper::instance().dumpPath() + "\n");
            char byte = 0;
            ::write(ready[1], &byte, 1);
            ::read(release[0], &byte, 1);
            std::exit(result);
        });
    });
    char byte = 0;
    // Blocks until the first child has taken index 0. Without this wait either child could get it.
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    const auto second = runInChild([folder]() -> int {
        const int result = setupCrashDumper(folder);
        say(CrashDumper::instance().dumpPath() + "\n" + CrashDumper::instance().reportPath()
            + "\n");
        std::exit(result);
    });
    ::write(release[1], &byte, 1);
    // `first` is written by the holder thread, so it may be read only after the join.
    holder.join();
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }

    EXPECT_EQ(0, first.exitCode) << first.errors;
    EXPECT_EQ(0, second.exitCode) << second.errors;
    EXPECT_EQ((dumps / "plugin.0.0.vlm.dmp").string() + "\n", first.output);
    EXPECT_EQ((dumps / "plugin.0.1.vlm.dmp").string() + "\n"
                  + (dumps / "plugin.0.1.vlm.err").string() + "\n",
              second.output);
    EXPECT_TRUE(files().empty());
}

TEST_F(CrashDumperTest, NullWriteLeavesDumpAndReport)
{
    const auto result = crashInChild(writeThroughNull);

    EXPECT_EQ(128 + SIGSEGV, result.exitCode);
    const fs::path dumpFile = dumps / "plugin.0.0.vlm.dmp";
    const fs::path reportFile = dumps / "plugin.0.0.vlm.err";
    EXPECT_EQ((std::vector<std::string>{"plugin.0.0.vlm.dmp", "plugin.0.0.vlm.err"}), files());
    EXPECT_NE(std::string::npos,
              result.errors.find("Unexpected program exception: dump location: " + dumpFile.string()
                                 + "\n"))
        << result.errors;

    // Skips the four characters of "pid="; the conversion stops at the line end. On Linux the main
    // thread's id equals the pid, so this is also the expected thread id.
    const unsigned pid = std::stoul(result.output.substr(4));
    const std::string report = readFile(reportFile);
    // Position 0 means that the report begins with this banner, not just that it contains it.
    EXPECT_EQ(0u,
              report.find("=========================== Start of dump "
                          "=====================================\r\n\r\nFAULT ADDRESS : 0x"));
    // The first parameter, 1, stands for a write and the second is the address, matching "WRITE TO
    // 0x0000000000000000" in the line before.
    EXPECT_NE(std::string::npos,
              report.find("host_tests\r\nEXCEPTION CODE: 0xC0000005 "
                          "ACCESS_VIOLATION (WRITE TO 0x0000000000000000)\r\n"
                          "ADD PARAMETERS: 0x0000000000000001, "
                          "0x0000000000000000\r\n\r\nTHREAD ID: "
                          + hex8(pid) + "\r\n"))
        << report;
    EXPECT_NE(std::string::npos, report.find("\r\nPROCESSOR REGISTERS:\r\n-----\r\nCS:RIP = "));
    for (const char *line : {"\r\nSS:RSP = ",
                             "\r\nEFLAGS = ",
                             "\r\nRBP    = ",
                             "\r\nRAX = ",
                             "; RDI = ",
                             "\r\nR14 = ",
                             "\r\nFS = "}) {
        EXPECT_NE(std::string::npos, report.find(line)) << line;
    }

    const std::string dump = readFile(dumpFile);
    const auto parsed = winapi::readMiniDump(dump);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(winapi::EXCEPTION_ACCESS_VIOLATION, parsed->exceptionCode);
    EXPECT_EQ(pid, parsed->threadId);
    EXPECT_GT(parsed->frames.size(), 3u);
    // The marker was on the crashing thread's stack and on the heap, so finding it would mean that
    // raw memory had been copied into a file.
    for (const auto &[name, text] : {std::pair{"dump", dump}, std::pair{"report", report}}) {
        EXPECT_EQ(std::string::npos, text.find(kSecret)) << name;
    }
    EXPECT_EQ(0600u, modeOf(dumpFile));
    EXPECT_EQ(0600u, modeOf(reportFile));
    EXPECT_EQ(0700u, modeOf(dumps));
}

TEST_F(CrashDumperTest, UncaughtExceptionNamesTheType)
{
    const auto result = crashInChild(throwUncaught);

    EXPECT_EQ(128 + SIGABRT, result.exitCode);
    const std::string report = readFile(dumps / "plugin.0.0.vlm.err");
    // The type is named through the code used for C++ exceptions on Windows. The thread id follows
    // at once, since this case has no parameter line.
    EXPECT_NE(std::string::npos,
              report.find("\r\nEXCEPTION CODE: 0xE06D7363 MSVC_CPP (std::runtime_error)\r\n"
                          "THREAD ID: "))
        << report;
    EXPECT_EQ(std::string::npos, report.find(kSecret));
    EXPECT_TRUE(winapi::readMiniDump(readFile(dumps / "plugin.0.0.vlm.dmp")));
}

TEST_F(CrashDumperTest, StackOverflowIsReported)
{
    const auto result = crashInChild(overflowTheStack);

    EXPECT_EQ(128 + SIGSEGV, result.exitCode);
    const std::string report = readFile(dumps / "plugin.0.0.vlm.err");
    // The address is left out because it depends on where the stack ended. A report at all shows
    // that the handler did not need the exhausted stack.
    EXPECT_NE(std::string::npos,
              report.find("EXCEPTION CODE: 0xC0000005 ACCESS_VIOLATION (WRITE TO"))
        << report;
    EXPECT_NE(std::string::npos, report.find("PROCESSOR REGISTERS:"));
}

TEST_F(CrashDumperTest, CrashOnAnotherThreadNamesThatThread)
{
    const auto result = crashInChild(crashOnAnotherThread);

    EXPECT_EQ(128 + SIGSEGV, result.exitCode);
    const unsigned pid = std::stoul(result.output.substr(4));
    const std::string report = readFile(dumps / "plugin.0.0.vlm.err");
    const auto at = report.find("\r\nTHREAD ID: ");
    ASSERT_NE(std::string::npos, at) << report;
    // The searched text is 13 characters long, counting the line break, and the id after it has
    // eight digits. It must differ from the main thread's id, which equals the pid.
    EXPECT_NE(hex8(pid), report.substr(at + 13, 8));
    const auto dump = winapi::readMiniDump(readFile(dumps / "plugin.0.0.vlm.dmp"));
    ASSERT_TRUE(dump);
    EXPECT_NE(pid, dump->threadId);
}

TEST_F(CrashDumperTest, InitResults)
{
    const fs::path folder = dumps;
    const auto result = runInChild([folder]() -> int {
        CrashDumper &dumper = CrashDumper::instance();
        const std::wstring path = folder.wstring();
        std::string codes;
        codes += std::to_string(dumper.init(L"plugin", path, L"m %s", 2, false)); // no caption
        codes += std::to_string(dumper.init(L"plugin", path, L"", 3, false));     // no format
        dumper.setCaption(L"title");
        codes += std::to_string(dumper.init(L"plugin", path, L"m %s", 3, false));
        codes += std::to_string(dumper.init(L"plugin", path, L"m %s", 3, false));
        // Each code is one digit, so they can be joined without separators: "2201" reads as two
        // refusals for missing texts, one success, and a repeated call answered with 1.
        say(codes);
        std::exit(0);
    });
    EXPECT_EQ("2201", result.output);

    // Files with content belong to earlier crashes: all 100 report names taken.
    fs::create_directories(dumps);
    for (int i = 0; i < 100; ++i) {
        std::ofstream(dumps / ("plugin.0." + std::to_string(i) + ".vlm.err")) << "old";
    }
    const auto noReport = runInChild([folder]() -> int {
        say(std::to_string(
            CrashDumper::instance().init(L"plugin", folder.wstring(), L"", 1, false)));
        std::exit(0);
    });
    // The dump file could still be created here, so 6 stands for the report names being used up.
    EXPECT_EQ("6", noReport.output);
    EXPECT_FALSE(fs::exists(dumps / "plugin.0.0.vlm.dmp")); // the empty dump went at exit
    for (int i = 0; i < 100; ++i) {
        std::ofstream(dumps / ("plugin.0." + std::to_string(i) + ".vlm.dmp")) << "old";
    }
    const auto noDump = runInChild([folder]() -> int {
        say(std::to_string(
            CrashDumper::instance().init(L"plugin", folder.wstring(), L"", 1, false)));
        std::exit(0);
    });
    // With both sets of names taken the result is 5, not 6, so the dump name is claimed before the
    // report name.
    EXPECT_EQ("5", noDump.output);
}
