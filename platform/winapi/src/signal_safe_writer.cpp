/*
 * Formats text and numbers into a fixed buffer and sends them with write alone, using neither the
 * heap nor stdio, so it can work inside a signal handler. The number methods build their digits on
 * the stack and pass them to text, which flushes whenever more bytes wait than fit.
 */
#include "winapi/signal_safe_writer.h"

#include <cerrno>

#include <unistd.h>

namespace orvalen::plugin::winapi {

bool writeAll(int fd, const void *data, std::size_t size)
{
    if (fd < 0) {
        return false;
    }
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take only part of the bytes, so the next round starts after those it took.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

SignalSafeWriter &SignalSafeWriter::text(const char *value)
{
    if (!value) {
        return *this;
    }
    std::size_t size = 0;
    while (value[size] != '\0') {
        ++size;
    }
    return text(value, size);
}

SignalSafeWriter &SignalSafeWriter::text(const char *value, std::size_t size)
{
    while (size > 0) {
        if (used_ == sizeof buffer_) {
            flush();
        }
        std::size_t chunk = sizeof buffer_ - used_;
        if (chunk > size) {
            chunk = size;
        }
        for (std::size_t i = 0; i < chunk; ++i) {
            buffer_[used_ + i] = value[i];
        }
        used_ += chunk;
        value += chunk;
        size -= chunk;
    }
    return *this;
}

SignalSafeWriter &SignalSafeWriter::hex(std::uint64_t value, unsigned width)
{
    static const char digits[] = "0123456789ABCDEF";
    // Sixteen hex digits hold 64 bits and are filled from the right: 0x1B with width 4 becomes
    // "1B", then "001B". The width is a minimum and never cuts digits.
    char out[16];
    unsigned count = 0;
    do {
        out[15 - count] = digits[value & 0xF];
        value >>= 4;
        ++count;
    } while (value != 0 && count < 16);
    while (count < width && count < 16) {
        out[15 - count] = '0';
        ++count;
    }
    return text(out + 16 - count, count);
}

SignalSafeWriter &SignalSafeWriter::decimal(std::uint64_t value)
{
    // The largest 64-bit value has 20 decimal digits.
    char out[20];
    unsigned count = 0;
    do {
        out[19 - count] = static_cast<char>('0' + value % 10);
        value /= 10;
        ++count;
    } while (value != 0);
    return text(out + 20 - count, count);
}

void SignalSafeWriter::flush()
{
    writeAll(fd_, buffer_, used_);
    // Reset even after a failed write; text would otherwise loop forever on a full buffer.
    used_ = 0;
}

} // namespace orvalen::plugin::winapi
