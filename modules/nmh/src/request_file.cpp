#include "request_file.h"

#include "shared/exception.h"

#include <boost/scope_exit.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::module {

namespace {

/// Bytes read with one call; the interruption flag is looked at between reads.
constexpr std::size_t readStep = 1024 * 1024;

[[noreturn]] void refuse(const boost::filesystem::path &path, const std::string &reason)
{
    BOOST_THROW_EXCEPTION(exception::ApplicationException(20001) << exception::Message_(
                              "request file \"" + path.string() + "\" cannot be read: " + reason));
}

std::string systemReason(int error)
{
    return std::generic_category().message(error);
}

// What a file that is not a regular one is.
std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return systemReason(EISDIR);
    }
    if (S_ISFIFO(mode)) {
        return "not a regular file but a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "not a regular file but a character device";
    }
    if (S_ISBLK(mode)) {
        return "not a regular file but a block device";
    }
    if (S_ISSOCK(mode)) {
        return "not a regular file but a socket";
    }
    return "not a regular file";
}

} // namespace

std::string readRequestFile(const boost::filesystem::path &path,
                            std::size_t limit,
                            const std::atomic<bool> &stop)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20009)
                                  << exception::Path_(path.string()));
        }
        refuse(path, systemReason(error));
    }
    BOOST_SCOPE_EXIT_ALL(file)
    {
        ::close(file);
    };

    struct stat info
    {};

    if (::fstat(file, &info) != 0) {
        refuse(path, systemReason(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(path, kindOf(info.st_mode));
    }
    const std::string tooLarge =
        "it is larger than the limit of " + std::to_string(limit) + " bytes";
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        refuse(path, tooLarge);
    }
    // A regular file never blocks; reads go on in the ordinary mode.
    ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK);

    // Room for the whole limit at once: the memory is taken only as the bytes come, and a file
    // that grows while it is read is never moved into a larger room (which would hold it
    // twice); it is cut off one byte past the limit.
    std::string text;
    const std::size_t most = limit + 1;
    text.reserve(most);
    while (text.size() < most) {
        if (stop) {
            refuse(path, "reading was interrupted");
        }
        const std::size_t wanted = std::min(readStep, most - text.size());
        const std::size_t at = text.size();
        text.resize(at + wanted);
        const ssize_t got = ::read(file, &text[at], wanted);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) {
                text.resize(at);
                continue;
            }
            refuse(path, systemReason(error));
        }
        text.resize(at + static_cast<std::size_t>(got));
        if (got == 0) {
            return text;
        }
    }
    refuse(path, tooLarge);
}

} // namespace orvalen::plugin::module
