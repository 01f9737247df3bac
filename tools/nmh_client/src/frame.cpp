/*
 * Moves frames, a 4-byte little-endian length followed by the body, over plain file descriptors
 * under a time limit. A public call that reads or writes turns its timeout into one Deadline and
 * passes it down, so retries and partial transfers share a single budget. Writers go through
 * writeVector, which resumes after short writes; readers go through readSome, which polls before
 * each read. An end of stream is an empty optional only between frames; inside one it raises
 * ShortFrame.
 */
#include "nmh_client/frame.h"

#include "deadline.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvalen::plugin::client {

namespace {

constexpr std::size_t prefixSize = 4;
constexpr std::size_t readBlock = 1u << 16;

[[noreturn]] void systemFailure(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

/// Holds SIGPIPE back for the calling thread while it lives; a SIGPIPE raised meanwhile by a
/// write to a closed pipe is taken away again, so that only EPIPE reports it.
class SigpipeGuard final
{
public:
    // A SIGPIPE already pending before the block has another cause; remembering it here keeps the
    // destructor from swallowing it.
    SigpipeGuard()
    {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_) == 0;
    }

    ~SigpipeGuard()
    {
        if (!blocked_) {
            return;
        }
        if (!wasPending_) {
            const timespec zero{0, 0};
            // With a zero timeout this takes a pending SIGPIPE or returns at once when there is
            // none. It must run before the old mask comes back, or the signal would be delivered
            // then.
            while (::sigtimedwait(&pipeSet_, nullptr, &zero) == -1 && errno == EINTR) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t pipeSet_{};
    sigset_t previous_{};
    bool wasPending_ = false;
    bool blocked_ = false;
};

/// Waits until `fd` is ready for `events`; raises FrameTimeout when the deadline passes.
void awaitReady(int fd, short events, const detail::Deadline &deadline, const char *what)
{
    while (true) {
        // The time left is computed anew on each pass, so interruptions cannot stretch the
        // deadline. A hang-up or error also counts as ready, and the caller's next read or write
        // then reports it.
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, deadline.remainingMilliseconds());
        if (result > 0) {
            return;
        }
        if (result == 0) {
            throw FrameTimeout(std::string("timed out ") + what);
        }
        if (errno != EINTR) {
            systemFailure("poll");
        }
    }
}

/// Writes the buffers in order, all of them.
void writeVector(int fd, iovec *parts, int count, const detail::Deadline &deadline)
{
    const SigpipeGuard guard;
    // The array is used up as it is written: parts and count describe what is still unsent. The
    // deadline can cut a stalled write short only on a non-blocking descriptor, since otherwise
    // writev itself waits.
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        const ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                awaitReady(fd, POLLOUT, deadline, "writing a frame");
                continue;
            }
            systemFailure("write");
        }
        auto left = static_cast<std::size_t>(written);
        // With a 4-byte prefix, a 10-byte body and 6 bytes written, the prefix is dropped, left
        // becomes 2, and the body goes on at offset 2 with 8 bytes to send.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
        // Checked only while bytes remain, so a frame that went out completely is not reported as
        // late.
        if (count > 0 && deadline.expired()) {
            throw FrameTimeout("timed out writing a frame");
        }
    }
}

/// Reads up to `size` bytes, waiting for the first of them; 0 at the end of the stream.
std::size_t readSome(int fd, char *data, std::size_t size, const detail::Deadline &deadline)
{
    while (true) {
        awaitReady(fd, POLLIN, deadline, "reading a frame");
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            systemFailure("read");
        }
    }
}

/// Fills `data` completely; the number of bytes read when the stream ended first.
std::size_t readFull(int fd, char *data, std::size_t size, const detail::Deadline &deadline)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t got = readSome(fd, data + done, size - done, deadline);
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

} // namespace

std::string lengthPrefix(std::uint32_t length)
{
    std::string prefix(prefixSize, '\0');
    for (std::size_t i = 0; i < prefixSize; ++i) {
        // Lowest byte first whatever the machine's byte order: 300 (0x12C) gives 2C 01 00 00.
        prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
    }
    return prefix;
}

std::string frameBytes(std::string_view body)
{
    // Tested before the cast, which would turn a size of 2^32 into length 0.
    if (body.size() > 0xFFFFFFFFu) {
        throw std::length_error("frame body does not fit a 32-bit length");
    }
    std::string bytes = lengthPrefix(static_cast<std::uint32_t>(body.size()));
    bytes.append(body);
    return bytes;
}

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    iovec part{const_cast<char *>(bytes.data()), bytes.size()};
    writeVector(fd, &part, 1, detail::Deadline(timeout));
}

void writeFrame(int fd, std::string_view body, std::chrono::milliseconds timeout)
{
    if (body.size() > 0xFFFFFFFFu) {
        throw std::length_error("frame body does not fit a 32-bit length");
    }
    std::string prefix = lengthPrefix(static_cast<std::uint32_t>(body.size()));
    // Prefix and body go to one writev, so the body is not copied as in frameBytes.
    iovec parts[2] = {{prefix.data(), prefix.size()},
                      {const_cast<char *>(body.data()), body.size()}};
    writeVector(fd, parts, 2, detail::Deadline(timeout));
}

std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout)
{
    const detail::Deadline deadline(timeout);
    unsigned char prefix[prefixSize];
    const std::size_t got = readFull(fd, reinterpret_cast<char *>(prefix), prefixSize, deadline);
    if (got == 0) {
        return std::nullopt;
    }
    if (got < prefixSize) {
        throw ShortFrame("stream ended inside a frame length after " + std::to_string(got)
                         + " of 4 bytes");
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < prefixSize; ++i) {
        length |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
    }
    // A length of 0 reads nothing more and returns an empty string, which differs from the empty
    // optional of an ended stream.
    std::string body(length, '\0');
    const std::size_t read = readFull(fd, body.data(), body.size(), deadline);
    if (read < body.size()) {
        throw ShortFrame("stream ended inside a frame of " + std::to_string(length)
                         + " bytes after " + std::to_string(read));
    }
    return body;
}

std::string readToEnd(int fd, std::chrono::milliseconds timeout)
{
    const detail::Deadline deadline(timeout);
    std::string bytes;
    while (true) {
        const std::size_t at = bytes.size();
        // Room for one block is added, then cut back to what arrived; the last pass gets 0 and so
        // leaves just the data.
        bytes.resize(at + readBlock);
        const std::size_t got = readSome(fd, bytes.data() + at, readBlock, deadline);
        bytes.resize(at + got);
        if (got == 0) {
            return bytes;
        }
    }
}

} // namespace orvalen::plugin::client
