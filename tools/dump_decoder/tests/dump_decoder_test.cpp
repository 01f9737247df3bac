/*
 * Crashes a child process on purpose, has the crash filter write a dump, and runs the decoder
 * program on the result to check its report. The filter reaches the dump through a file-scope
 * descriptor, so the descriptor must be open and the filter installed before the crash is set off.
 * The other tests run the same program on a file that is no dump and on wrong command lines, and
 * check the exit code and the text of each stream. The tests put their files under HOME, which
 * must be set.
 */
#include "testing/child_process.h"
#include "winapi/crash_handler.h"
#include "winapi/minidump.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;

namespace {

// A filter receives nothing but the exception pointers, so the descriptor is handed to it here; -1
// until the child opens the dump.
int dumpFile = -1;

LONG dumpingFilter(EXCEPTION_POINTERS *pointers)
{
    MiniDumpWriteDump(dumpFile, GetCurrentThreadId(), pointers);
    // Lets the fault go on to end the process, which the test sees as exit code 128 + SIGSEGV.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Left out of the null-pointer check of undefined-behaviour builds: the test needs the
// access violation itself.
__attribute__((noinline, no_sanitize("null"))) void crashInsideDecoderTest()
{
    // The null pointer is read at run time, so the compiler cannot drop the write.
    static int *volatile target = nullptr;
    *target = 1;
}

// Gives the crash a second named frame to look for; inlined, it would have none of its own.
__attribute__((noinline)) void callerOfTheCrash()
{
    crashInsideDecoderTest();
    // With a statement after it, the call above cannot become a tail jump that drops this frame
    // from the stack. It also ends the child with a different signal should the write not fault.
    std::abort();
}

} // namespace

// Checks the whole path from a real access violation to function names and a source line.
TEST(DumpDecoderTest, NamesTheFunctionsOfACrash)
{
    const fs::path dump = fs::path(std::getenv("HOME")) / "decoder.dmp";
    const std::string path = dump.string();
    const auto crashed = orvalen::plugin::testing::runInChild([&path] {
        dumpFile = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        SetUnhandledExceptionFilter(dumpingFilter);
        callerOfTheCrash();
        return 0;
    });
    // 139 on Linux (128 + 11). Without this crash there is no dump to decode, so the test stops
    // here.
    ASSERT_EQ(128 + SIGSEGV, crashed.exitCode);

    const auto decoded = orvalen::plugin::testing::runProgram(DUMP_DECODER_PROGRAM, {path});
    EXPECT_EQ(0, decoded.exitCode) << decoded.errors;
    // Position 0, not just present: the header has to be the first thing printed.
    EXPECT_EQ(0u, decoded.output.find("thread ")) << decoded.output;
    EXPECT_NE(std::string::npos, decoded.output.find("exception code 0xc0000005"));
    EXPECT_NE(std::string::npos, decoded.output.find("#0 0x")) << decoded.output;
    // The later searches start from this position, so they also check the order: the source file
    // and the caller must follow the crashing function.
    const auto first = decoded.output.find("crashInsideDecoderTest() at ");
    EXPECT_NE(std::string::npos, first) << decoded.output;
    EXPECT_NE(std::string::npos, decoded.output.find("dump_decoder_test.cpp:", first));
    EXPECT_NE(std::string::npos, decoded.output.find("callerOfTheCrash()", first))
        << decoded.output;
}

TEST(DumpDecoderTest, RefusesWhatIsNotADump)
{
    const fs::path file = fs::path(std::getenv("HOME")) / "garbage.dmp";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // decoder opens the file.
    std::ofstream(file.string()) << "not a dump at all";
    const auto decoded =
        orvalen::plugin::testing::runProgram(DUMP_DECODER_PROGRAM, {file.string()});
    EXPECT_EQ(1, decoded.exitCode);
    EXPECT_NE(std::string::npos, decoded.errors.find("not a crash dump"));
    EXPECT_TRUE(decoded.output.empty());
}

// Runs the program once per mistake, then once per spelling of the help option. Errors must leave
// standard output empty, while help goes there with exit code 0.
TEST(DumpDecoderTest, NamesEachMistakeAndAnswersHelp)
{
    const fs::path home(std::getenv("HOME"));
    fs::create_directory(home / "folder.dmp");
    // Nothing ever writes to this FIFO, so a decoder that opened it in blocking mode would hang
    // instead of answering.
    ASSERT_EQ(::mkfifo((home / "fifo.dmp").c_str(), 0600), 0);
    const std::string missing = (home / "missing.dmp").string();

    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };

    const Case cases[] = {
        {{}, 2, "dump-decoder: no dump file given"},
        {{"a.dmp", "b.dmp"}, 2, "dump-decoder: one dump file only"},
        {{"--bogus"}, 2, "dump-decoder: unknown option --bogus"},
        {{""}, 1, "dump-decoder: cannot open \"\": no path given"},
        {{missing}, 1, "cannot open \"" + missing + "\": No such file or directory"},
        {{(home / "folder.dmp").string()}, 1, "folder.dmp\": not a regular file"},
        {{(home / "fifo.dmp").string()}, 1, "fifo.dmp\": not a regular file"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message);
        const auto result =
            orvalen::plugin::testing::runProgram(DUMP_DECODER_PROGRAM, test.arguments);
        EXPECT_EQ(result.exitCode, test.exitCode);
        EXPECT_NE(result.errors.find(test.message), std::string::npos) << result.errors;
        EXPECT_TRUE(result.output.empty());
    }
    for (const char *help : {"--help", "-h"}) {
        const auto result = orvalen::plugin::testing::runProgram(DUMP_DECODER_PROGRAM, {help});
        EXPECT_EQ(result.exitCode, 0);
        // A search from the end limited to position 0 matches only at the very start of the
        // output.
        EXPECT_EQ(result.output.rfind("usage: dump-decoder FILE.dmp", 0), 0u) << result.output;
        EXPECT_NE(result.output.find("Exit codes:"), std::string::npos);
    }
}
