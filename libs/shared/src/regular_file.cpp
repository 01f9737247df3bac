#include "shared/src/regular_file.h"

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::detail {

namespace {

constexpr std::streamsize kBufferSize = 1 << 16;

// An open descriptor of a regular file, closed unless released.
class Descriptor final
{
public:
    explicit Descriptor(const boost::filesystem::path &path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY))
    {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + path.string());
        }
        if (::fstat(fd_, &info_) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "fstat " + path.string());
        }
        if (!S_ISREG(info_.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            throw std::system_error(
                EINVAL, std::generic_category(), "not a regular file " + path.string());
        }
        // Regular files never block; reads go on in the ordinary blocking mode.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }

    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    const struct stat &info() const { return info_; }

private:
    int fd_;

    struct stat info_
    {};
};

} // namespace

std::unique_ptr<std::istream> openRegularFile(const boost::filesystem::path &path)
{
    namespace io = boost::iostreams;
    Descriptor descriptor(path);
    auto stream = std::make_unique<io::stream<io::file_descriptor_source>>();
    stream->open(io::file_descriptor_source(descriptor.release(), io::close_handle), kBufferSize);
    return stream;
}

std::uint64_t regularFileSize(const boost::filesystem::path &path)
{
    const Descriptor descriptor(path);
    return static_cast<std::uint64_t>(descriptor.info().st_size);
}

} // namespace orvalen::plugin::detail
