#pragma once

#include <cstddef>
#include <cstdint>

namespace orvalen::plugin::winapi {

/// Formats text into a fixed buffer and writes it to a descriptor with write(2) only, so it
/// can be used inside a signal handler: no allocation, no locale, no stdio. Write errors are
/// ignored (a crash report is written on a best-effort basis).
class SignalSafeWriter final
{
public:
    explicit SignalSafeWriter(int fd)
        : fd_(fd)
    {}

    ~SignalSafeWriter() { flush(); }

    SignalSafeWriter(const SignalSafeWriter &) = delete;
    SignalSafeWriter &operator=(const SignalSafeWriter &) = delete;

    /// A NUL-terminated text; null writes nothing.
    SignalSafeWriter &text(const char *value);

    SignalSafeWriter &text(const char *value, std::size_t size);

    /// `value` as `width` upper-case hexadecimal digits with leading zeros (more digits
    /// when the value needs them).
    SignalSafeWriter &hex(std::uint64_t value, unsigned width);

    /// `value` in decimal.
    SignalSafeWriter &decimal(std::uint64_t value);

    /// Writes out what is buffered.
    void flush();

private:
    int fd_;
    std::size_t used_ = 0;
    char buffer_[1024];
};

/// Writes all `size` bytes, retrying after interruptions; false when the descriptor fails.
/// Async-signal-safe.
bool writeAll(int fd, const void *data, std::size_t size);

} // namespace orvalen::plugin::winapi
