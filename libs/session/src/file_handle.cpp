/*
 * Descriptor operations here either finish the whole transfer or throw through fileFailure(),
 * which reads errno, so nothing that may change errno belongs between a failed call and that
 * function. Writes advance the descriptor's own position, while reads take an explicit offset and
 * leave it alone.
 */
#include "file_handle.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::detail {

namespace fs = boost::filesystem;

[[noreturn]] void fileFailure(const char *what, const fs::path &file)
{
    // An error code of 0 would mean success, so EIO stands in for it.
    const int error = errno != 0 ? errno : EIO;
    BOOST_THROW_EXCEPTION(fs::filesystem_error(
        what, file, boost::system::error_code(error, boost::system::system_category())));
}

std::string readWholeFile(const fs::path &file)
{
    fs::ifstream in(file, std::ios::binary);
    if (!in) {
        fileFailure("cannot open chunk file", file);
    }
    std::string text;
    const auto size = fs::file_size(file);
    text.resize(static_cast<std::size_t>(size));
    in.read(&text[0], static_cast<std::streamsize>(size));
    // Drops the tail that was not filled when the stream delivers fewer bytes than the size
    // reported.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

FileHandle::FileHandle(const fs::path &file, int flags, const char *what)
    : file_(file)
    , fd_(::open(file.c_str(), flags | O_CLOEXEC, 0600))
{
    if (fd_ < 0) {
        fileFailure(what, file);
    }
}

FileHandle::~FileHandle()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::uint64_t FileHandle::size() const
{
    struct stat info
    {};

    if (::fstat(fd_, &info) != 0) {
        fileFailure("cannot inspect file", file_);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

void FileHandle::write(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd_, data, size);
        // A signal arrived before any byte was written, so the same range is tried again.
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            fileFailure("cannot write file", file_);
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

void FileHandle::read(std::uint64_t offset, std::size_t size, std::string &out) const
{
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        // Resumes after a short read: for 10 bytes at offset 100, a first result of 4 leaves 6
        // bytes to read at 104.
        const ssize_t done = ::pread(fd_, &out[got], size - got, static_cast<off_t>(offset + got));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            // End of file returns 0 without setting errno, so EIO is set here to report it.
            errno = done == 0 ? EIO : errno;
            fileFailure("cannot read staged chunk", file_);
        }
        got += static_cast<std::size_t>(done);
    }
}

void FileHandle::close()
{
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again when the
    // failure below throws.
    fd_ = -1;
    if (::close(fd) != 0) {
        fileFailure("cannot write file", file_);
    }
}

} // namespace orvalen::plugin::detail
