/*
 * Checks the text writeCrashReport() produces. Each test fills an exception record, a register
 * context or both by hand; report() has them written to a temporary file and returns its contents,
 * which are compared whole or searched for fixed parts. No signal is raised, the records only
 * imitate one. The thread id passed in is fixed at 0x1A2B, so the expected texts can hold a
 * constant 00001A2B.
 */
#include "src/crash_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::winapi;

namespace {

std::string report(const EXCEPTION_POINTERS *pointers)
{
    // mkstemp() writes the final name over the X's, so this has to be a writable array, and
    // unlink() below then gets the real name.
    char path[] = "/tmp/crash_report_XXXXXX";
    const int fd = ::mkstemp(path);
    writeCrashReport(fd, pointers, 0x1A2B);
    std::string text(8192, '\0');
    // pread() starts at offset 0 wherever the writing left the file position. The string is cut to
    // the bytes read, so a report beyond 8192 bytes would come back shortened.
    text.resize(static_cast<std::size_t>(::pread(fd, text.data(), text.size(), 0)));
    ::close(fd);
    ::unlink(path);
    return text;
}

const std::string kBanner =
    "=========================== Start of dump =====================================\r\n";

} // namespace

TEST(CrashReportTest, Layouts)
{
    struct Case
    {
        DWORD code;
        std::vector<std::uintptr_t> parameters;
        // Expected right after "EXCEPTION CODE: ". The access violations carry a line break of
        // their own and the test adds another, so a blank line precedes their thread id.
        std::string codeLine;
    };

    static int object = 0;
    static CPP_THROW_INFO info{"std::logic_error"};
    // For an access violation, parameter 0 picks read (0) or write (1) and parameter 1 is the
    // address. The shorter lists check that only NumberParameters values are used: {1} leaves the
    // address out, {} the kind of access too.
    const std::vector<Case> cases = {
        {EXCEPTION_ACCESS_VIOLATION,
         {0, 0x10},
         "0xC0000005 ACCESS_VIOLATION (READ AT 0x0000000000000010)\r\n"
         "ADD PARAMETERS: 0x0000000000000000, 0x0000000000000010\r\n"},
        {EXCEPTION_ACCESS_VIOLATION,
         {1},
         "0xC0000005 ACCESS_VIOLATION (WRITE TO )\r\n"
         "ADD PARAMETERS: 0x0000000000000001\r\n"},
        {EXCEPTION_ACCESS_VIOLATION, {}, "0xC0000005 ACCESS_VIOLATION)\r\n"},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, {}, "0xC0000094 INTEGER_DIVIDE_BY_ZERO"},
        {EXCEPTION_CPP,
         {0x19930520,
          reinterpret_cast<std::uintptr_t>(&object),
          reinterpret_cast<std::uintptr_t>(&info)},
         "0xE06D7363 MSVC_CPP (std::logic_error)"},
        {EXCEPTION_CPP, {}, "0xE06D7363 MSVC_CPP"},
        {6, {}, "0x00000006 SIGABRT (aborted)"},
        {0x12345678, {}, "0x12345678 "},
    };
    for (const auto &c : cases) {
        EXCEPTION_RECORD record;
        record.ExceptionCode = c.code;
        record.ExceptionAddress = reinterpret_cast<void *>(0x10);
        record.NumberParameters = static_cast<DWORD>(c.parameters.size());
        std::copy(c.parameters.begin(), c.parameters.end(), record.ExceptionInformation);
        // A default CONTEXT has to select no register block, as the expected text ends right after
        // the dashes.
        CONTEXT context;
        EXCEPTION_POINTERS pointers{&record, &context};
        EXPECT_EQ(kBanner
                      + "\r\nFAULT ADDRESS : 0x0000000000000010 \r\nEXCEPTION CODE: " + c.codeLine
                      + "\r\nTHREAD ID: 00001A2B\r\n\r\nPROCESSOR REGISTERS:\r\n-----\r\n",
                  report(&pointers));
    }
}

TEST(CrashReportTest, RegisterBlocksFollowTheFlags)
{
    CONTEXT context;
    context.SegCs = 0x33;
    context.Rip = 0x401000;
    context.SegSs = 0x2b;
    context.Rsp = 0x7ffc0000;
    context.EFlags = 0x246;
    context.Rbp = 0x7ffc0010;
    context.Rax = 1;
    context.R15 = 0xF;
    context.SegFs = 0;
    context.SegGs = 0;
    EXCEPTION_POINTERS pointers{nullptr, &context};
    const std::string head =
        kBanner + "\r\nTHREAD ID: 00001A2B\r\n\r\nPROCESSOR REGISTERS:\r\n-----\r\n";

    // A block is written when the flags share any bit with its mask; the masks share 0x10000.
    context.ContextFlags = CONTEXT_CONTROL & 0xFFFF;
    EXPECT_EQ(head
                  + "CS:RIP = 0033:0000000000401000\r\nSS:RSP = 002B:000000007FFC0000\r\n"
                    "EFLAGS = 00000246\r\nRBP    = 000000007FFC0010",
              report(&pointers));
    // Masking with 0xFFFF clears the shared bit 0x10000. With it left in, every block would be
    // written and none could be compared alone.
    context.ContextFlags = CONTEXT_INTEGER & 0xFFFF;
    EXPECT_EQ(head
                  + "\r\nRAX = 0000000000000001; RBX = 0000000000000000; RCX = 0000000000000000\r\n"
                    "RDX = 0000000000000000; RSI = 0000000000000000; RDI = 0000000000000000\r\n"
                    "R8  = 0000000000000000; R9  = 0000000000000000; R10 = 0000000000000000\r\n"
                    "R11 = 0000000000000000; R12 = 0000000000000000; R13 = 0000000000000000\r\n"
                    "R14 = 0000000000000000; R15 = 000000000000000F",
              report(&pointers));
    context.ContextFlags = CONTEXT_SEGMENTS & 0xFFFF;
    EXPECT_EQ(head + "\r\nFS = 0000; GS = 0000\r\n", report(&pointers));
    context.ContextFlags = 0;
    EXPECT_EQ(head, report(&pointers));
    // The shared bit alone selects all three blocks. The searches cover the joins between them,
    // where the line break comes from the start of the following block.
    context.ContextFlags = 0x10000;
    EXPECT_NE(std::string::npos, report(&pointers).find("RBP    = 000000007FFC0010\r\nRAX = "));
    EXPECT_NE(std::string::npos, report(&pointers).find("R15 = 000000000000000F\r\nFS = 0000"));
}

TEST(CrashReportTest, ASentSignalNamesItsSenderAndNoFaultAddress)
{
    EXCEPTION_RECORD record;
    record.ExceptionCode = SIGSEGV;
    record.Sent = true;
    record.SenderProcessId = 4321;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EXPECT_EQ(kBanner
                  + "\r\nSENT BY PID   : 4321\r\nEXCEPTION CODE: 0x0000000B SIGSEGV (segmentation "
                    "fault)\r\nTHREAD ID: 00001A2B\r\n\r\nPROCESSOR REGISTERS:\r\n-----\r\n",
              report(&pointers));

    // Raised by the process itself: where it was raised is told as well.
    record.ExceptionCode = SIGABRT;
    record.ExceptionAddress = reinterpret_cast<void *>(0x10);
    EXPECT_EQ(kBanner
                  + "\r\nSENT BY PID   : 4321\r\nFAULT ADDRESS : 0x0000000000000010 \r\nEXCEPTION "
                    "CODE: 0x00000006 SIGABRT (aborted)\r\nTHREAD ID: 00001A2B\r\n\r\nPROCESSOR "
                    "REGISTERS:\r\n-----\r\n",
              report(&pointers));
}

TEST(CrashReportTest, FaultAddressNamesItsModule)
{
    EXCEPTION_RECORD record;
    record.ExceptionCode = EXCEPTION_BREAKPOINT;
    // A function of this program lies in the test binary, so that is the module to be named. Its
    // load address can differ between runs, so only fixed parts are searched for.
    record.ExceptionAddress = reinterpret_cast<void *>(&report);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    const std::string text = report(&pointers);
    EXPECT_NE(std::string::npos, text.find("/host_tests\r\nEXCEPTION CODE: 0x80000003 BREAKPOINT"))
        << text;
    EXPECT_NE(std::string::npos, text.find(":0000000000")) << text;
}
