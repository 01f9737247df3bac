#pragma once

#include <cstdint>

namespace orvalen::plugin::winapi {

// The unhandled-exception filter of the system, over POSIX signals. Once a filter is set,
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT and SIGSYS are caught on an alternate
// stack (so a stack overflow is reported too) and std::terminate is hooked; each is turned
// into an exception record and a register context and handed to the filter. Whatever the
// filter answers, the process then ends the way it would have without the filter: with the
// same signal, or, for an uncaught C++ exception, with SIGABRT. The filter runs in a signal
// handler and must use async-signal-safe calls only.

using DWORD = std::uint32_t;
using LONG = std::int32_t;

// Exception codes. A signal maps to the code of the matching fault; a signal without one
// (SIGABRT, SIGSYS, ...), and any signal that a process sent, has its signal number as code.
constexpr DWORD EXCEPTION_GUARD_PAGE = 0x80000001;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_INVALID_HANDLE = 0xC0000008;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
/// An exception of the C++ runtime that nothing caught. Its record has three parameters;
/// the third points to a `CPP_THROW_INFO`.
constexpr DWORD EXCEPTION_CPP = 0xE06D7363;

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

/// What the thrown object of an uncaught C++ exception is.
struct CPP_THROW_INFO
{
    const char *typeName; ///< the thrown type's readable name, NUL-terminated
};

struct EXCEPTION_RECORD
{
    DWORD ExceptionCode = 0;
    DWORD ExceptionFlags = 0;
    EXCEPTION_RECORD *ExceptionRecord = nullptr;
    void *ExceptionAddress = nullptr; ///< the instruction that faulted
    DWORD NumberParameters = 0;
    /// For an access violation: [0] 1 for a write, 0 for a read; [1] the data address.
    std::uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS] = {};
    int Signal = 0; ///< the signal that raised it; 0 for an uncaught C++ exception
    /// The signal was sent (kill, sigqueue, tgkill, raise) rather than raised by a fault: its
    /// code is then the signal number and it has no parameters.
    bool Sent = false;
    /// The process that sent it, when `Sent`.
    DWORD SenderProcessId = 0;
};

// Blocks of `CONTEXT::ContextFlags`.
constexpr DWORD CONTEXT_CONTROL = 0x10001;  ///< Rip, Rsp, Rbp, EFlags, SegCs, SegSs
constexpr DWORD CONTEXT_INTEGER = 0x10002;  ///< Rax ... R15
constexpr DWORD CONTEXT_SEGMENTS = 0x10004; ///< SegFs, SegGs

/// The registers of the faulting thread (x86-64).
struct CONTEXT
{
    DWORD ContextFlags = 0;
    std::uint64_t Rip = 0, Rsp = 0, Rbp = 0, EFlags = 0;
    std::uint64_t Rax = 0, Rbx = 0, Rcx = 0, Rdx = 0, Rsi = 0, Rdi = 0;
    std::uint64_t R8 = 0, R9 = 0, R10 = 0, R11 = 0, R12 = 0, R13 = 0, R14 = 0, R15 = 0;
    std::uint16_t SegCs = 0, SegSs = 0, SegFs = 0, SegGs = 0;
};

struct EXCEPTION_POINTERS
{
    EXCEPTION_RECORD *ExceptionRecord;
    CONTEXT *ContextRecord;
};

constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS *);

/// Installs `filter` (null removes it; the handlers stay, and a crash then ends the process
/// at once) and answers the filter it replaces. The first call sets up the alternate stack,
/// the signal handlers and the terminate handler.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

/// True when the signal handlers and the terminate handler are in place.
bool crashHandlersInstalled();

/// True when crashes are handled on the alternate stack.
bool alternateStackReady();

/// The kernel's id of the calling thread. Async-signal-safe.
DWORD GetCurrentThreadId();

/// The id of the calling process. Async-signal-safe.
DWORD GetCurrentProcessId();

} // namespace orvalen::plugin::winapi
