#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <istream>
#include <memory>

#include <sys/stat.h>

namespace orvalen::plugin::detail {

/// A regular file opened once for reading: its descriptor and the status the descriptor had
/// when it was opened. What is read and what is known of the file (size, mode, owner) is that
/// of this one file, whatever its name comes to stand for later.
class RegularFile final : public std::enable_shared_from_this<RegularFile>
{
public:
    /// Opens `path` when it is a regular file. Opening never blocks and never opens what is no
    /// regular file by the time it is looked at (a FIFO or a device is refused, not waited
    /// for). Raises `std::system_error`: the open's error, or EINVAL for anything that is not
    /// a regular file.
    static std::shared_ptr<const RegularFile> open(const boost::filesystem::path &path);

    ~RegularFile();

    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    const boost::filesystem::path &path() const { return path_; }

    /// The status of the open file when it was opened.
    const struct stat &status() const { return status_; }

    /// The file's bytes from its start. Every stream reads at its own position, so several may
    /// read at once; each keeps the file open. A failed read leaves the stream bad.
    std::unique_ptr<std::istream> read() const;

private:
    RegularFile(boost::filesystem::path path, int fd, const struct stat &status);

    boost::filesystem::path path_;
    int fd_;

    struct stat status_
    {};
};

/// The bytes of the regular file at `path` (`RegularFile::open` and `read`); errors as
/// `RegularFile::open`.
std::unique_ptr<std::istream> openRegularFile(const boost::filesystem::path &path);

/// The size of the regular file at `path`, read through an open descriptor so that the answer
/// is that of a file this process may read. Errors as `RegularFile::open`.
std::uint64_t regularFileSize(const boost::filesystem::path &path);

} // namespace orvalen::plugin::detail
