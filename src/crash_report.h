#pragma once

#include "winapi/crash_handler.h"

namespace orvalen::plugin {

/// The name of an exception code in the crash report ("ACCESS_VIOLATION", ...); for a
/// signal without a fault code, the signal's name and meaning; null for an unknown code.
const char *exceptionCodeName(winapi::DWORD code);

/// Writes the plain-text crash report of `pointers` (may be null) for the thread
/// `threadId` into `fd`: the banner, the fault address with its module, the exception code,
/// the thread id and the registers, with "\r\n" line ends. Async-signal-safe; write errors
/// are ignored.
void writeCrashReport(int fd, const winapi::EXCEPTION_POINTERS *pointers, winapi::DWORD threadId);

} // namespace orvalen::plugin
