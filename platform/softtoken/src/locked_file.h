#pragma once

#include <string>

namespace orvalen::plugin::softtoken {

/// A regular file opened and held under an exclusive advisory lock for the object's life: the
/// trace and the injected results use it so that module copies and processes sharing one file
/// take turns. Never blocks on opening (a FIFO or device is refused) and never throws.
class LockedFile final
{
public:
    enum class Mode { Append, ReadWrite, Read };

    LockedFile(const std::string &path, Mode mode) noexcept;
    ~LockedFile();

    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    bool isOpen() const { return descriptor_ >= 0; }

    /// Writes all bytes at the end (Append) or at `offset`; false when not all were written.
    bool write(const std::string &bytes) noexcept;
    bool writeAt(const std::string &bytes, long offset) noexcept;

    /// Reads up to `limit` bytes from the start; false on a read error.
    bool read(std::string &bytes, std::size_t limit) noexcept;

    bool truncate(long size) noexcept;

private:
    int descriptor_ = -1;
};

} // namespace orvalen::plugin::softtoken
