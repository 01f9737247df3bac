/*
 * Crashes child processes on purpose and checks what the unhandled-exception filter was given and
 * how the process ended. Each crash function goes through crashInChild, which installs
 * printingFilter in the child; the filter prints one line, writes a dump and lets the crash go on.
 * The tests compare the whole output, so a filter that ran twice would fail them too. The expected
 * exit codes are 128 plus the signal number. The last test checks the number formats of
 * SignalSafeWriter through a pipe.
 */
#include "winapi/crash_handler.h"

#include "testing/child_process.h"
#include "winapi/minidump.h"
#include "winapi/signal_safe_writer.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;

namespace {

// The filter under test: prints what it was given on standard output and writes the dump
// into the descriptor named by `dumpFile`.
int dumpFile = -1;

// Runs inside the crashed process, where stdio or the heap may be locked or damaged, hence
// SignalSafeWriter for the output. Values that differ from run to run are printed as yes or no, so
// that the tests can compare fixed text.
LONG printingFilter(EXCEPTION_POINTERS *pointers)
{
    const EXCEPTION_RECORD &record = *pointers->ExceptionRecord;
    SignalSafeWriter out(1);
    out.text("code=").hex(record.ExceptionCode, 8).text(" signal=").decimal(record.Signal);
    out.text(" parameters=").decimal(record.NumberParameters);
    // For an access violation the first parameter is 1 for a write and 0 for a read, and the
    // second is the address that was touched.
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        out.text(" write=").decimal(record.ExceptionInformation[0]);
        out.text(" address=").hex(record.ExceptionInformation[1], 16);
    }
    if (record.Sent) {
        out.text(" sent-by=");
        if (record.SenderProcessId == static_cast<DWORD>(::getpid())) {
            out.text("self");
        } else {
            out.decimal(record.SenderProcessId);
        }
        out.text(" address=").decimal(record.ExceptionAddress != nullptr);
    }
    // The count is tested first, as the third parameter is used as a pointer.
    if (record.ExceptionCode == EXCEPTION_CPP && record.NumberParameters >= 3) {
        const auto *info = reinterpret_cast<const CPP_THROW_INFO *>(record.ExceptionInformation[2]);
        out.text(" type=").text(info->typeName);
    }
    out.text(" registers=").decimal(pointers->ContextRecord->ContextFlags != 0);
    // On Linux the id of the main thread equals the process id, so 1 means that the filter ran in
    // the main thread.
    out.text(" thread=").decimal(GetCurrentThreadId() == static_cast<DWORD>(::getpid()));
    out.text("\n");
    // Sent before the dump is written, so the line gets out even if the dump goes wrong.
    out.flush();
    MiniDumpWriteDump(dumpFile, GetCurrentThreadId(), pointers);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Left out of the null-pointer check of undefined-behaviour builds: the test needs the
// access violation itself.
__attribute__((noinline, no_sanitize("null"))) void writeThroughNull()
{
    // The null pointer is read at run time, so the compiler cannot drop the write.
    static int *volatile target = nullptr;
    *target = 7;
}

__attribute__((noinline)) void throwRuntimeError()
{
    throw std::runtime_error("boom");
}

// Nothing may catch the exception, so it leaves through a function that may not throw.
void throwUncaught() noexcept
{
    throwRuntimeError();
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CrashHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dumpPath = fs::path(std::getenv("HOME")) / "handler.dmp";
        // A dump found after the crash then comes from this run.
        fs::remove(dumpPath);
    }

    // Runs `crash` in a child with the printing filter installed.
    orvalen::plugin::testing::ChildResult crashInChild(void (*crash)())
    {
        const std::string path = dumpPath.string();
        return orvalen::plugin::testing::runInChild([&path, crash] {
            dumpFile = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // Exit code 3 marks a failed setup, apart from 0 for a crash function that returned
            // and from 128 and up for a signal. The null result expected here means that no filter
            // was installed before.
            if (SetUnhandledExceptionFilter(printingFilter) != nullptr || !crashHandlersInstalled()
                || !alternateStackReady()) {
                return 3;
            }
            crash();
            return 0;
        });
    }

    fs::path dumpPath;
};

} // namespace

TEST_F(CrashHandlerTest, WriteThroughNullIsAnAccessViolationAndEndsWithTheSignal)
{
    const auto result = crashInChild(writeThroughNull);

    EXPECT_EQ(128 + SIGSEGV, result.exitCode);
    EXPECT_EQ("code=C0000005 signal=11 parameters=2 write=1 address=0000000000000000 registers=1 "
              "thread=1\n",
              result.output);

    const auto dump = readMiniDump(readFile(dumpPath));
    ASSERT_TRUE(dump);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, dump->exceptionCode);
    // This is where the faulting instruction lies, so it is not null although the address written
    // to is.
    EXPECT_NE(0u, dump->exceptionAddress);
    EXPECT_GT(dump->frames.size(), 2u);
    EXPECT_NE(std::string::npos, dump->maps.find("winapi_tests"));
}

TEST_F(CrashHandlerTest, UncaughtExceptionNamesItsTypeAndAborts)
{
    const auto result = crashInChild(throwUncaught);

    EXPECT_EQ(128 + SIGABRT, result.exitCode);
    // The filter is told of the C++ exception itself, hence signal=0, although the process then
    // ends with SIGABRT.
    EXPECT_EQ("code=E06D7363 signal=0 parameters=3 type=std::runtime_error registers=1 thread=1\n",
              result.output);
}

TEST_F(CrashHandlerTest, SignalsWithoutAFaultCodeKeepTheirNumber)
{
    const auto result = crashInChild([] { ::raise(SIGSYS); });

    EXPECT_EQ(128 + SIGSYS, result.exitCode);
    // The code is the signal number in hex: 31 is 0x1F.
    EXPECT_EQ("code=0000001F signal=31 parameters=0 sent-by=self address=1 registers=1 thread=1\n",
              result.output);
}

// Another process sends the signal once the crashing process has told the test its pid.
void receiveSegvFromAnotherProcess()
{
    // The pipe sets the order: the sender waits for a byte that is written only after the
    // "sender=" line is out, so that line comes before the one of the filter.
    int ready[2];
    if (::pipe(ready) != 0) {
        return;
    }
    const pid_t sender = ::fork();
    if (sender == 0) {
        char byte = 0;
        if (::read(ready[0], &byte, 1) == 1) {
            ::kill(::getppid(), SIGSEGV);
        }
        ::_exit(0);
    }
    // No flush is called: the temporary writer has to send its line when it is destroyed at the
    // end of this statement.
    SignalSafeWriter(1).text("sender=").decimal(static_cast<std::uint64_t>(sender)).text("\n");
    const char byte = 1;
    if (::write(ready[1], &byte, 1) == 1) {
        // pause returns after any handled signal, so the loop keeps the process waiting until
        // SIGSEGV ends it.
        for (;;) {
            ::pause();
        }
    }
}

TEST_F(CrashHandlerTest, ASignalSentByAnotherProcessIsNoAccessViolation)
{
    const auto result = crashInChild(receiveSegvFromAnotherProcess);

    EXPECT_EQ(128 + SIGSEGV, result.exitCode);
    const auto end = result.output.find('\n');
    ASSERT_EQ(0u, result.output.find("sender=")) << result.output;
    // "sender=" is 7 characters long; the rest of the line is the process id.
    const std::string sender = result.output.substr(7, end - 7);
    EXPECT_EQ("code=0000000B signal=11 parameters=0 sent-by=" + sender
                  + " address=0 registers=1 thread=1\n",
              result.output.substr(end + 1));
}

TEST(SignalSafeWriterTest, FormatsNumbers)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    {
        // The writer's scope ends before the pipe is read, so that its text has been sent by then.
        SignalSafeWriter out(fds[1]);
        out.hex(0xC0000005, 8).text(" ").hex(0x1b, 4).text(" ").hex(0, 8).text(" ");
        // Nine digits with width 4 stay whole, and the last number is the largest that fits in 64
        // bits.
        out.hex(0x123456789, 4).text(" ").decimal(0).text(" ").decimal(18446744073709551615ull);
    }
    ::close(fds[1]);
    char buffer[128] = {};
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    EXPECT_EQ("C0000005 001B 00000000 123456789 0 18446744073709551615", std::string(buffer, got));
}
