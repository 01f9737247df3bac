#include "crypto/crypto_core/windows_error.h"

#include <mutex>

namespace orvalen::plugin::crypto::exception::detail {

namespace {

std::mutex &sourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by sourceMutex().
WindowsErrorSource &currentSource()
{
    static WindowsErrorSource source;
    return source;
}

} // namespace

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
        read = currentSource().lastError;
    }
    return read ? read() : 0;
}

std::string windowsErrorText(unsigned long code)
{
    std::function<std::string(unsigned long)> format;
    {
        const std::lock_guard<std::mutex> lock(sourceMutex());
        format = currentSource().formatMessage;
    }
    return format ? format(code) : std::string();
}

} // namespace orvalen::plugin::crypto::exception::detail
