/*
 * Reads the last Windows error and the text of a code, either through functions set by
 * setWindowsErrorSource or, where none is set, through the wincrypt calls. The source is shared by
 * the whole process and guarded by one mutex.
 */
#include "crypto/crypto_core/windows_error.h"

#include "wincrypt/wincrypt.h"

#include <mutex>

namespace orvalen::plugin::crypto::exception::detail {

namespace {

std::mutex &sourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

unsigned long standInLastError()
{
    return ::GetLastError();
}

std::string standInMessage(unsigned long code)
{
    LPSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer to its own memory, so the address of the
    // pointer is passed in place of a buffer, and LocalFree must release it. IGNORE_INSERTS leaves
    // marks such as %1 alone, since no arguments are given.
    const DWORD count = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                             | FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr,
                                         static_cast<DWORD>(code),
                                         LANG_USER_DEFAULT,
                                         reinterpret_cast<LPSTR>(&buffer),
                                         0,
                                         nullptr);
    std::string text;
    if (count != 0 && buffer != nullptr) {
        text.assign(buffer, count);
    }
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    return text;
}

// Guarded by sourceMutex().
WindowsErrorSource &currentSource()
{
    static WindowsErrorSource source;
    return source;
}

} // namespace

// Replaces both functions at once; an empty source brings back the wincrypt calls.
void setWindowsErrorSource(WindowsErrorSource source)
{
    const std::lock_guard<std::mutex> lock(sourceMutex());
    currentSource() = std::move(source);
}

unsigned long lastWindowsError()
{
    std::function<unsigned long()> read;
    {
        const std::lock_guard<std::mutex> lock(sourceMutex());
        // The function is copied under the lock and called after it is released, so a source that
        // calls setWindowsErrorSource does not deadlock.
        read = currentSource().lastError;
    }
    return read ? read() : standInLastError();
}

std::string windowsErrorText(unsigned long code)
{
    std::function<std::string(unsigned long)> format;
    {
        const std::lock_guard<std::mutex> lock(sourceMutex());
        format = currentSource().formatMessage;
    }
    return format ? format(code) : standInMessage(code);
}

} // namespace orvalen::plugin::crypto::exception::detail
