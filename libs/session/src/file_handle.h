#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvalen::plugin::detail {

/// Throws `boost::filesystem::filesystem_error` for `file` with the current `errno` (EIO when
/// none is set).
[[noreturn]] void fileFailure(const char *what, const boost::filesystem::path &file);

/// The whole content of a chunk file.
std::string readWholeFile(const boost::filesystem::path &file);

/// An owned POSIX file descriptor of the chunk store's files. Every failure throws
/// `boost::filesystem::filesystem_error`, `what` naming the step that failed.
class FileHandle final
{
public:
    /// Opens `file` with `flags` (close-on-exec added); created files get mode 0600.
    FileHandle(const boost::filesystem::path &file, int flags, const char *what);
    ~FileHandle();

    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    std::uint64_t size() const;

    /// Writes all `size` bytes.
    void write(const char *data, std::size_t size);

    /// Reads exactly `size` bytes at `offset` into `out`.
    void read(std::uint64_t offset, std::size_t size, std::string &out) const;

    /// Closes the file, reporting what the close reports; the handle is then empty.
    void close();

private:
    boost::filesystem::path file_;
    int fd_;
};

} // namespace orvalen::plugin::detail
