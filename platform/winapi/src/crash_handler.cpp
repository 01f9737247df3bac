#include "winapi/crash_handler.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace orvalen::plugin::winapi {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};

// Room for the filter: its formatting buffers, the frame walk and the map reading.
constexpr std::size_t kAlternateStackSize = 256 * 1024;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> currentFilter{nullptr};
std::atomic<bool> handlersInstalled{false};
std::atomic<bool> stackReady{false};
// How many crashes are being handled; a crash inside the filter of a crash inside the
// filter ends the process at once instead of recursing.
std::atomic<int> depth{0};
std::terminate_handler previousTerminate = nullptr;
std::once_flag installOnce;

// Ends the process with `signal` as if no handler had been installed.
[[noreturn]] void endWithSignal(int signal)
{
    struct sigaction action
    {};

    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

#if defined(__x86_64__)
void fillContext(const mcontext_t &machine, CONTEXT &context)
{
    const greg_t *r = machine.gregs;
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    context.Rip = static_cast<std::uint64_t>(r[REG_RIP]);
    context.Rsp = static_cast<std::uint64_t>(r[REG_RSP]);
    context.Rbp = static_cast<std::uint64_t>(r[REG_RBP]);
    context.EFlags = static_cast<std::uint64_t>(r[REG_EFL]);
    context.Rax = static_cast<std::uint64_t>(r[REG_RAX]);
    context.Rbx = static_cast<std::uint64_t>(r[REG_RBX]);
    context.Rcx = static_cast<std::uint64_t>(r[REG_RCX]);
    context.Rdx = static_cast<std::uint64_t>(r[REG_RDX]);
    context.Rsi = static_cast<std::uint64_t>(r[REG_RSI]);
    context.Rdi = static_cast<std::uint64_t>(r[REG_RDI]);
    context.R8 = static_cast<std::uint64_t>(r[REG_R8]);
    context.R9 = static_cast<std::uint64_t>(r[REG_R9]);
    context.R10 = static_cast<std::uint64_t>(r[REG_R10]);
    context.R11 = static_cast<std::uint64_t>(r[REG_R11]);
    context.R12 = static_cast<std::uint64_t>(r[REG_R12]);
    context.R13 = static_cast<std::uint64_t>(r[REG_R13]);
    context.R14 = static_cast<std::uint64_t>(r[REG_R14]);
    context.R15 = static_cast<std::uint64_t>(r[REG_R15]);
    // The kernel packs cs, gs, fs and ss into one word, in that order.
    const auto segments = static_cast<std::uint64_t>(r[REG_CSGSFS]);
    context.SegCs = static_cast<std::uint16_t>(segments);
    context.SegGs = static_cast<std::uint16_t>(segments >> 16);
    context.SegFs = static_cast<std::uint16_t>(segments >> 32);
    context.SegSs = static_cast<std::uint16_t>(segments >> 48);
}

// Whether the page fault that raised SIGSEGV was a write (bit 1 of the x86 error code).
bool faultWasWrite(const mcontext_t &machine)
{
    return (machine.gregs[REG_ERR] & 0x2) != 0;
}
#else
void fillContext(const mcontext_t &, CONTEXT &context)
{
    context.ContextFlags = 0;
}

bool faultWasWrite(const mcontext_t &)
{
    return false;
}
#endif

DWORD codeOf(int signal, int code)
{
    switch (signal) {
    case SIGSEGV:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
            return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
            return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
            return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB:
            return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default:
            return EXCEPTION_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return code == ILL_PRVOPC || code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                        : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGTRAP:
        return code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
    default:
        return static_cast<DWORD>(signal);
    }
}

// Whether a process sent the signal (kill, sigqueue, tgkill, raise) instead of the kernel
// raising it for a fault.
bool wasSent(int code)
{
    return code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
}

void callFilter(EXCEPTION_RECORD &record, CONTEXT &context)
{
    if (const auto filter = currentFilter.load()) {
        EXCEPTION_POINTERS pointers{&record, &context};
        filter(&pointers);
    }
}

void onSignal(int signal, siginfo_t *info, void *machineContext)
{
    if (depth.fetch_add(1) >= 2) {
        endWithSignal(signal);
    }
    EXCEPTION_RECORD record;
    CONTEXT context;
    record.Signal = signal;
    const auto *machine = static_cast<const ucontext_t *>(machineContext);
    if (machine) {
        fillContext(machine->uc_mcontext, context);
    }
    if (info && wasSent(info->si_code)) {
        // No fault: si_addr holds no address then (the sender's pid and uid share its room).
        // A signal that the process raised itself is located where it was raised.
        record.Sent = true;
        record.SenderProcessId = static_cast<DWORD>(info->si_pid);
        record.ExceptionCode = static_cast<DWORD>(signal);
        if (info->si_pid == ::getpid() && context.ContextFlags) {
            record.ExceptionAddress = reinterpret_cast<void *>(context.Rip);
        }
        callFilter(record, context);
        endWithSignal(signal);
    }
    record.ExceptionCode = codeOf(signal, info ? info->si_code : 0);
    record.ExceptionAddress = context.ContextFlags ? reinterpret_cast<void *>(context.Rip)
                                                   : (info ? info->si_addr : nullptr);
    if (signal == SIGSEGV && info) {
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = machine && faultWasWrite(machine->uc_mcontext) ? 1 : 0;
        record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
    }
    callFilter(record, context);
    endWithSignal(signal);
}

[[noreturn]] void onTerminate()
{
    // Not a signal handler: the type name may be looked up and demangled here.
    static char typeName[512];
    static CPP_THROW_INFO throwInfo{nullptr};
    if (depth.fetch_add(1) < 2) {
        EXCEPTION_RECORD record;
        CONTEXT context;
        record.ExceptionCode = EXCEPTION_CPP;
        record.ExceptionAddress = __builtin_return_address(0);
        if (const std::type_info *type = abi::__cxa_current_exception_type()) {
            int status = 0;
            char *demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            std::strncpy(
                typeName, status == 0 && demangled ? demangled : type->name(), sizeof typeName - 1);
            std::free(demangled);
            throwInfo.typeName = typeName;
            record.NumberParameters = 3;
            record.ExceptionInformation[2] = reinterpret_cast<std::uintptr_t>(&throwInfo);
        }
        ucontext_t machine;
        if (::getcontext(&machine) == 0) {
            fillContext(machine.uc_mcontext, context);
        }
        callFilter(record, context);
    }

    // The runtime's own handler explains the exception on standard error and aborts; the
    // abort must not be reported a second time.
    struct sigaction action
    {};

    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, nullptr);
    if (previousTerminate) {
        previousTerminate();
    }
    std::abort();
}

void install()
{
    // The alternate stack serves the thread that installs the handlers (the GUI thread);
    // crashes of other threads are handled on their own stacks.
    void *stack = ::mmap(
        nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t alternate{};
        alternate.ss_sp = stack;
        alternate.ss_size = kAlternateStackSize;
        if (::sigaltstack(&alternate, nullptr) == 0) {
            stackReady = true;
        } else {
            ::munmap(stack, kAlternateStackSize);
        }
    }

    struct sigaction action
    {};

    action.sa_sigaction = onSignal;
    // SA_NODEFER lets a fault inside the filter reach the handler again, which then skips
    // the part that failed.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    for (const int signal : kSignals) {
        installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
    }
    previousTerminate = std::set_terminate(onTerminate);
    handlersInstalled = installed;
}

} // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    std::call_once(installOnce, install);
    return currentFilter.exchange(filter);
}

bool crashHandlersInstalled()
{
    return handlersInstalled;
}

bool alternateStackReady()
{
    return stackReady;
}

DWORD GetCurrentThreadId()
{
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

} // namespace orvalen::plugin::winapi
