/*
 * Opens regular files for reading and hands out streams over them. `RegularFile::open` checks the
 * path, opens it, checks the descriptor again and wraps it in a shared object whose destructor
 * closes it. `read` then builds a stream whose buffer holds a share of that object, so the
 * descriptor stays open even when the caller keeps nothing but the stream. Streams over one file
 * use the same descriptor but not the same position, because each buffer passes its own offset to
 * `pread`.
 */
#include "shared/src/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <ios>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin::detail {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

[[noreturn]] void fail(int error, const char *call, const boost::filesystem::path &path)
{
    throw std::system_error(
        error, std::generic_category(), std::string(call) + " " + path.string());
}

/// Reads an open file through `pread` at a position of its own, keeping the file open.
class PositionalBuffer final : public std::streambuf
{
public:
    explicit PositionalBuffer(std::shared_ptr<const RegularFile> file, int fd)
        : file_(std::move(file))
        , fd_(fd)
        , bytes_(kBufferSize)
    {
        // The get area starts empty, so the first read goes to `underflow`.
        setg(bytes_.data(), bytes_.data(), bytes_.data());
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        ssize_t got = 0;
        do {
            got = ::pread(fd_, bytes_.data(), bytes_.size(), next_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            // The stream turns this into its bad state.
            throw std::ios_base::failure("read " + file_->path().string());
        }
        if (got == 0) {
            return traits_type::eof();
        }
        setg(bytes_.data(), bytes_.data(), bytes_.data() + got);
        next_ += got;
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset,
                     std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override
    {
        // `tellg` comes here too, with offset 0 from the current position, and so also drops the
        // buffered bytes; the next read fetches them again.
        off_type base = position();
        if (direction == std::ios_base::beg) {
            base = 0;
        } else if (direction == std::ios_base::end) {
            struct stat now
            {};

            if (::fstat(fd_, &now) != 0) {
                return pos_type(off_type(-1));
            }
            base = now.st_size;
        }
        return seekpos(pos_type(base + offset), which);
    }

    pos_type seekpos(pos_type target, std::ios_base::openmode which) override
    {
        const off_type offset = target;
        // An offset past the end is accepted: the next `pread` returns 0 there and the stream
        // reports its end.
        if ((which & std::ios_base::in) == 0 || offset < 0) {
            return pos_type(off_type(-1));
        }
        next_ = offset;
        // Without emptying the get area, reads would go on with bytes from the old position.
        setg(bytes_.data(), bytes_.data(), bytes_.data());
        return target;
    }

private:
    // `next_` is ahead of the reader by what is still unread: after a first read of 65536 bytes
    // with 100 consumed, this is 65536 - 65436 = 100.
    off_type position() const { return next_ - (egptr() - gptr()); }

    const std::shared_ptr<const RegularFile> file_;
    const int fd_;
    std::vector<char> bytes_;
    off_t next_ = 0; ///< the file position of the byte after the buffered ones
};

class PositionalStream final : public std::istream
{
public:
    PositionalStream(std::shared_ptr<const RegularFile> file, int fd)
        : std::istream(nullptr)
        , buffer_(std::move(file), fd)
    {
        // The base class is constructed before `buffer_`, so the buffer can be attached only here;
        // `rdbuf` also clears the bad state that the null buffer caused.
        rdbuf(&buffer_);
    }

private:
    PositionalBuffer buffer_;
};

} // namespace

std::shared_ptr<const RegularFile> RegularFile::open(const boost::filesystem::path &path)
{
    struct stat named
    {};

    // What is no regular file is not even opened: opening a device may act on it.
    if (::stat(path.c_str(), &named) != 0) {
        fail(errno, "stat", path);
    }
    if (!S_ISREG(named.st_mode)) {
        fail(EINVAL, "not a regular file", path);
    }
    // Should a FIFO take the name after the look above, O_NONBLOCK keeps this open from waiting
    // for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail(errno, "open", path);
    }

    struct stat status
    {};

    if (::fstat(fd, &status) != 0) {
        // Saved first, because `close` may change `errno`.
        const int error = errno;
        ::close(fd);
        fail(error, "fstat", path);
    }
    // The name may have been changed between the look and the open: what counts is what was
    // opened.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        fail(EINVAL, "not a regular file", path);
    }
    // Regular files never block; reads go on in the ordinary blocking mode.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the object owns the descriptor. The constructor is private, so `std::make_shared`
    // cannot be used.
    return std::shared_ptr<const RegularFile>(new RegularFile(path, fd, status));
}

RegularFile::RegularFile(boost::filesystem::path path, int fd, const struct stat &status)
    : path_(std::move(path))
    , fd_(fd)
    , status_(status)
{}

RegularFile::~RegularFile()
{
    ::close(fd_);
}

std::unique_ptr<std::istream> RegularFile::read() const
{
    // `shared_from_this` needs an object already held by a `shared_ptr`, which `open` ensures.
    return std::make_unique<PositionalStream>(shared_from_this(), fd_);
}

std::unique_ptr<std::istream> openRegularFile(const boost::filesystem::path &path)
{
    return RegularFile::open(path)->read();
}

std::uint64_t regularFileSize(const boost::filesystem::path &path)
{
    return static_cast<std::uint64_t>(RegularFile::open(path)->status().st_size);
}

} // namespace orvalen::plugin::detail
