#include "shared/atomic_file.h"

#include "shared/src/regular_file.h"
#include "shared/src/sibling_name.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

[[noreturn]] void fail(const char *call, const fs::path &path, int error = errno)
{
    throw std::system_error(
        error, std::generic_category(), std::string(call) + " " + path.string());
}

} // namespace

AtomicFile::AtomicFile(fs::path target, mode_t mode)
    : target_(std::move(target))
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = detail::siblingName(target_, ".tmp");
        fd_ =
            ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            return;
        }
        if (errno != EEXIST) {
            fail("open", temporary_);
        }
    }
    fail("open", temporary_, EEXIST);
}

AtomicFile::~AtomicFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::write(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", temporary_);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void AtomicFile::writeAll(std::istream &input)
{
    std::vector<char> buffer(kBufferSize);
    while (input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        write(buffer.data(), static_cast<std::size_t>(input.gcount()));
    }
    if (input.bad()) {
        fail("read", target_, EIO);
    }
}

void AtomicFile::commit()
{
    const fs::path temporary = detach();
    if (::rename(temporary.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("rename", target_, error);
    }
}

fs::path AtomicFile::detach()
{
    if (::fsync(fd_) != 0) {
        fail("fsync", temporary_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        fail("close", temporary_, error);
    }
    fs::path temporary;
    temporary.swap(temporary_);
    return temporary;
}

void copyFileAtomically(const fs::path &source, const fs::path &target, mode_t mode)
{
    const std::unique_ptr<std::istream> input = detail::openRegularFile(source);
    AtomicFile output(target, mode);
    output.writeAll(*input);
    output.commit();
}

} // namespace orvalen::plugin
