#pragma once

#include <functional>
#include <string>

namespace orvalen::plugin::crypto::exception::detail {

/// Where the System category and SystemException read Windows errors: the calling thread's
/// last error and the system's message text of a code (FORMAT_MESSAGE_ALLOCATE_BUFFER |
/// FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, LANG_USER_DEFAULT), both
/// through the CryptoAPI back end's checked wrappers. Until that back end installs itself
/// the last error reads 0 and every text is empty, which is how the wrappers answer while
/// the back end's library guard is not set up.
struct WindowsErrorSource
{
    std::function<unsigned long()> lastError;
    std::function<std::string(unsigned long code)> formatMessage;
};

/// Replaces the source; an empty member restores its default.
void setWindowsErrorSource(WindowsErrorSource source);

unsigned long lastWindowsError();

/// The raw system text of a code, as many characters as the system reported.
std::string windowsErrorText(unsigned long code);

} // namespace orvalen::plugin::crypto::exception::detail
