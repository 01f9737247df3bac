#pragma once

#include "winapi/crash_handler.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvalen::plugin::winapi {

// The dump file holds no process memory: only where the crash happened and how the program
// was laid out in memory, enough to name the functions of the crashed thread afterwards.
// Layout: the 8-byte magic, the `MiniDumpHeader`, `frameBytes` bytes of the Boost.Stacktrace
// frame dump of the crashed thread (native addresses ending with a null one), then the
// text of /proc/self/maps up to the end of the file.

constexpr char kMiniDumpMagic[8] = {'V', 'L', 'M', 'D', 'M', 'P', '1', '\n'};

struct MiniDumpHeader
{
    DWORD threadId;
    DWORD exceptionCode;
    std::uint64_t exceptionAddress; ///< the faulting instruction, the first frame
    std::uint64_t frameBytes;
};

/// Writes the dump of the calling thread into `file`. Async-signal-safe; `pointers` may be
/// null. False when the file cannot be written.
bool MiniDumpWriteDump(int file, DWORD threadId, const EXCEPTION_POINTERS *pointers);

/// A dump file read back.
struct MiniDump
{
    DWORD threadId = 0;
    DWORD exceptionCode = 0;
    std::uint64_t exceptionAddress = 0;
    std::vector<std::uint64_t> frames; ///< innermost first
    std::string maps;                  ///< the memory map of the crashed process
};

/// Parses the bytes of a dump file; none when they are not one.
std::optional<MiniDump> readMiniDump(const std::string &bytes);

} // namespace orvalen::plugin::winapi
