/*
 * Puts a crash record into words from inside a signal handler, using stack buffers and plain
 * system calls rather than the heap. `writeCrashReport` takes the fault address, the exception
 * code and its parameters, the thread and the registers in turn and streams them through one
 * writer. For the address it has the memory map of the process scanned line by line until the
 * mapping that holds it is found. A missing record or context only drops its own part, so the rest
 * of the report is still written.
 */
#include "src/crash_report.h"

#include "winapi/signal_safe_writer.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin {

using namespace winapi;

namespace {

struct CodeName
{
    DWORD code;
    const char *name;
};

// Searched from the top, and the first match counts, so a code belongs here once only. Being
// constexpr, the table needs no set-up at run time.
constexpr CodeName kCodeNames[] = {
    {EXCEPTION_GUARD_PAGE, "GUARD_PAGE_VIOLATION"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "DATATYPE_MISALIGNMENT"},
    {EXCEPTION_BREAKPOINT, "BREAKPOINT"},
    {EXCEPTION_SINGLE_STEP, "SINGLE_STEP"},
    {EXCEPTION_ACCESS_VIOLATION, "ACCESS_VIOLATION"},
    {EXCEPTION_IN_PAGE_ERROR, "IN_PAGE_ERROR"},
    {EXCEPTION_INVALID_HANDLE, "INVALID_HANDLE"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "ILLEGAL_INSTRUCTION"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_INVALID_DISPOSITION, "INVALID_DISPOSITION"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "FLOAT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "FLOAT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, "FLOAT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, "FLOAT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, "FLOAT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, "FLOAT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, "FLOAT_UNDERFLOW"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "INTEGER_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, "INTEGER_OVERFLOW"},
    {EXCEPTION_PRIV_INSTRUCTION, "PRIVILEGED_INSTRUCTION"},
    {EXCEPTION_STACK_OVERFLOW, "STACK_OVERFLOW"},
    {EXCEPTION_CPP, "MSVC_CPP"},
    // Signals that have no fault code of their own carry their number as code.
    {SIGABRT, "SIGABRT (aborted)"},
    {SIGSYS, "SIGSYS (bad system call)"},
    {SIGSEGV, "SIGSEGV (segmentation fault)"},
    {SIGBUS, "SIGBUS (bus error)"},
    {SIGFPE, "SIGFPE (arithmetic exception)"},
    {SIGILL, "SIGILL (illegal instruction)"},
    {SIGTRAP, "SIGTRAP (trace trap)"},
};

// One line of /proc/self/maps, read with read(2) only.
class MapsReader final
{
public:
    // A failed open leaves `fd_` at -1, and `next` then reports the end at once.
    MapsReader()
    {
        do {
            fd_ = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }

    ~MapsReader()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    MapsReader(const MapsReader &) = delete;
    MapsReader &operator=(const MapsReader &) = delete;

    /// The next line without its line end, NUL-terminated in `line` (cut at its size);
    /// false at the end.
    bool next(char *line, std::size_t size)
    {
        // Characters stored in `line` so far; the count lives across refills because a line may
        // straddle two reads. `size` must be at least 1, for the NUL.
        std::size_t used = 0;
        for (;;) {
            if (position_ == filled_) {
                if (fd_ < 0) {
                    break;
                }
                const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                position_ = 0;
                filled_ = static_cast<std::size_t>(got);
            }
            const char c = buffer_[position_++];
            if (c == '\n') {
                line[used] = '\0';
                return true;
            }
            // Characters that do not fit are dropped but still consumed, so the next call starts
            // on a new line; a size of 1024 keeps 1023 characters.
            if (used + 1 < size) {
                line[used++] = c;
            }
        }
        line[used] = '\0';
        // A last line without a line end still counts once; the call after it finds nothing and
        // answers false.
        return used > 0;
    }

private:
    int fd_ = -1;
    // Unread bytes are those from `position_` up to `filled_`; equal values, as at the start, ask
    // for a refill.
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    char buffer_[2048];
};

// Reads lower-case hex digits and returns where they stop: "7f10-" gives 0x7f10 and a pointer to
// the "-". With no digit the value is 0 and the pointer stays at the start.
const char *parseHex(const char *text, std::uint64_t &value)
{
    value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return text;
        }
    }
}

bool sameText(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void copyText(char *target, const char *source, std::size_t size)
{
    std::size_t i = 0;
    for (; i + 1 < size && source[i]; ++i) {
        target[i] = source[i];
    }
    target[i] = '\0';
}

// The module that holds `address`: the number (from 1) of the module's mapping that holds
// it, ":", the offset from the module's load base, four blanks and the module's path.
// Nothing when the address lies in no mapped file.
void writeModuleLocation(SignalSafeWriter &out, std::uint64_t address)
{
    // Example: with /lib/a.so mapped at 1000-2000 and 2000-5000 (hex), address 2345 lies in
    // mapping 2 and has the offset 2345 - 1000 = 1345.
    MapsReader maps;
    char line[1024];
    char module[512] = "";
    std::uint64_t base = 0;
    unsigned index = 0;
    while (maps.next(line, sizeof line)) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        const char *cursor = parseHex(line, start);
        if (*cursor != '-') {
            continue;
        }
        cursor = parseHex(cursor + 1, end);
        // Fields: range, permissions, offset, device, inode, path.
        for (int field = 0; field < 4 && *cursor; ++field) {
            while (*cursor == ' ') {
                ++cursor;
            }
            while (*cursor && *cursor != ' ') {
                ++cursor;
            }
        }
        // The rest of the line is the path, blanks inside it included, so it is not split any
        // further.
        while (*cursor == ' ') {
            ++cursor;
        }
        // Neighbouring lines with the same path form one module, and its first line gives the load
        // base. Another path, even an empty one, starts the count again.
        if (!sameText(cursor, module)) {
            copyText(module, cursor, sizeof module);
            base = start;
            index = 0;
        }
        ++index;
        if (address >= start && address < end) {
            // Anonymous memory and names such as [stack] do not begin with a slash and print
            // nothing; mappings do not overlap, so the search ends in either case.
            if (module[0] == '/') {
                out.hex(index, 1).text(":").hex(address - base, 16).text("    ").text(module);
            }
            return;
        }
    }
}

} // namespace

const char *exceptionCodeName(DWORD code)
{
    for (const auto &entry : kCodeNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

void writeCrashReport(int fd, const EXCEPTION_POINTERS *pointers, DWORD threadId)
{
    SignalSafeWriter out(fd);
    out.text("=========================== Start of dump =====================================\r\n");

    const EXCEPTION_RECORD *record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record) {
        const auto address = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
        if (record->Sent) {
            out.text("\r\nSENT BY PID   : ").decimal(record->SenderProcessId);
        }
        // A signal that another process sent has no fault address.
        if (!record->Sent || address != 0) {
            out.text("\r\nFAULT ADDRESS : 0x").hex(address, 16).text(" ");
            writeModuleLocation(out, address);
        }
        out.text("\r\nEXCEPTION CODE: 0x").hex(record->ExceptionCode, 8).text(" ");
        out.text(exceptionCodeName(record->ExceptionCode));
        // Capped so that a larger count in the record cannot lead past the end of
        // `ExceptionInformation`.
        const DWORD count = record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                                ? record->NumberParameters
                                : EXCEPTION_MAXIMUM_PARAMETERS;
        if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
            if (count >= 1) {
                // Parameter 0 is zero for a read and otherwise taken as a write; parameter 1 is
                // the address touched. Values 1 and 0x10 give "WRITE TO" with address 10, and then
                // both again under "ADD PARAMETERS".
                out.text(record->ExceptionInformation[0] ? " (WRITE TO " : " (READ AT ");
            }
            if (count >= 2) {
                out.text("0x").hex(record->ExceptionInformation[1], 16);
            }
            out.text(")");
            if (count > 0) {
                out.text("\r\nADD PARAMETERS: ");
                for (DWORD i = 0; i < count; ++i) {
                    out.text(i ? ", 0x" : "0x").hex(record->ExceptionInformation[i], 16);
                }
            }
            out.text("\r\n");
        } else if (record->ExceptionCode == EXCEPTION_CPP && count >= 3) {
            // For a C++ exception the third parameter is a pointer to the throw information, hence
            // the count of at least 3.
            const auto *info =
                reinterpret_cast<const CPP_THROW_INFO *>(record->ExceptionInformation[2]);
            if (info && info->typeName) {
                out.text(" (").text(info->typeName).text(")");
            }
        }
    }

    out.text("\r\nTHREAD ID: ").hex(threadId, 8).text("\r\n");
    out.text("\r\nPROCESSOR REGISTERS:\r\n-----\r\n");

    const CONTEXT *context = pointers ? pointers->ContextRecord : nullptr;
    if (context) {
        // A register group is printed only when the flags share a bit with its mask, since the
        // fields of a group that was not captured hold nothing meaningful.
        const DWORD flags = context->ContextFlags;
        if (flags & CONTEXT_CONTROL) {
            out.text("CS:RIP = ").hex(context->SegCs, 4).text(":").hex(context->Rip, 16);
            out.text("\r\nSS:RSP = ").hex(context->SegSs, 4).text(":").hex(context->Rsp, 16);
            out.text("\r\nEFLAGS = ").hex(context->EFlags, 8);
            out.text("\r\nRBP    = ").hex(context->Rbp, 16);
        }
        if (flags & CONTEXT_INTEGER) {
            out.text("\r\nRAX = ").hex(context->Rax, 16).text("; RBX = ").hex(context->Rbx, 16);
            out.text("; RCX = ").hex(context->Rcx, 16).text("\r\n");
            out.text("RDX = ").hex(context->Rdx, 16).text("; RSI = ").hex(context->Rsi, 16);
            out.text("; RDI = ").hex(context->Rdi, 16).text("\r\n");
            out.text("R8  = ").hex(context->R8, 16).text("; R9  = ").hex(context->R9, 16);
            out.text("; R10 = ").hex(context->R10, 16).text("\r\n");
            out.text("R11 = ").hex(context->R11, 16).text("; R12 = ").hex(context->R12, 16);
            out.text("; R13 = ").hex(context->R13, 16).text("\r\n");
            out.text("R14 = ").hex(context->R14, 16).text("; R15 = ").hex(context->R15, 16);
        }
        if (flags & CONTEXT_SEGMENTS) {
            out.text("\r\nFS = ").hex(context->SegFs, 4).text("; GS = ").hex(context->SegGs, 4);
            out.text("\r\n");
        }
    }
    // Sends what the writer still holds; the crash filter closes the descriptor right after this
    // function returns.
    out.flush();
}

} // namespace orvalen::plugin
