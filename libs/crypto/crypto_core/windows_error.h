#pragma once

#include <functional>
#include <string>

namespace orvalen::plugin::crypto::exception::detail {

/// Where the System category and SystemException read Windows errors: the calling thread's
/// last error and the system's Windows-1251 message text of a code. By default both come
/// from the CryptoAPI stand-in (GetLastError; FormatMessageA with FORMAT_MESSAGE_ALLOCATE_BUFFER
/// | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS and LANG_USER_DEFAULT, the
/// buffer released with LocalFree). The CryptoAPI back end may install its checked wrappers
/// instead; tests install fakes.
struct WindowsErrorSource
{
    std::function<unsigned long()> lastError;
    std::function<std::string(unsigned long code)> formatMessage;
};

/// Replaces the source; an empty member restores its default.
void setWindowsErrorSource(WindowsErrorSource source);

unsigned long lastWindowsError();

/// The raw system text of a code, as many characters as the system reported; empty when
/// the system knows no text.
std::string windowsErrorText(unsigned long code);

} // namespace orvalen::plugin::crypto::exception::detail
