#include "frame_channel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvalen::plugin::module {

namespace {

/// The bytes a frame body hands on at a time before it gives their pages back.
constexpr std::size_t moveStep = 1024 * 1024;
// Smaller texts are copied whole: giving their pages back would only make the allocator's next
// body of the same size fault them in again (chunks of a document come one after another).
constexpr std::size_t giveBackFrom = 4 * moveStep;

[[noreturn]] void throwErrno(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

void FrameBody::moveInto(std::string_view part, std::string &out)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes_.get());
    const auto first = reinterpret_cast<std::uintptr_t>(part.data());
    if (!bytes_ || first < begin || first + part.size() > begin + size_
        || part.size() < giveBackFrom) {
        out.append(part);
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only whole pages of the body are given back, from the first one that begins inside it.
    std::uintptr_t kept = (begin + page - 1) & ~(page - 1);
    out.reserve(out.size() + part.size());
    const char *at = part.data();
    const char *const end = at + part.size();
    while (at < end) {
        const std::size_t size = std::min<std::size_t>(moveStep, std::size_t(end - at));
        out.append(at, size);
        at += size;
        const std::uintptr_t copied = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
        if (copied > kept) {
            // Memory is all this saves: a refusal changes nothing else.
            ::madvise(reinterpret_cast<void *>(kept), copied - kept, MADV_DONTNEED);
            kept = copied;
        }
    }
}

FrameChannel::FrameChannel(int input, int output)
    : input_(input)
    , output_(output)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throwErrno("nmh: wake-up pipe");
    }
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];

    // A write must be able to give up while the peer reads nothing. The output's own flags are
    // shared with whoever else holds it (a shell's standard output), so a pipe is opened once
    // more, non-blocking, and a socket is written with MSG_DONTWAIT; files and terminals are
    // written as they are.
    struct stat info
    {};

    if (::fstat(output_, &info) == 0) {
        if (S_ISFIFO(info.st_mode)) {
            const std::string self = "/proc/self/fd/" + std::to_string(output_);
            pipeOutput_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (pipeOutput_ >= 0) {
                kind_ = Output::Pipe;
            }
        } else if (S_ISSOCK(info.st_mode)) {
            kind_ = Output::Socket;
        }
    }
}

FrameChannel::~FrameChannel()
{
    if (pipeOutput_ >= 0) {
        ::close(pipeOutput_);
    }
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void FrameChannel::wake()
{
    const char byte = 1;
    // The pipe stays readable from now on; a full pipe is already readable.
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {}
}

FrameChannel::Fill FrameChannel::fill(char *data, std::size_t size, std::size_t &got)
{
    got = 0;
    while (got < size) {
        std::array<pollfd, 2> watched{{{input_, POLLIN, 0}, {wakeRead_, POLLIN, 0}}};
        const int ready = ::poll(watched.data(), watched.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("nmh: poll standard input");
        }
        if (watched[1].revents != 0) {
            return Fill::Interrupted;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        const ssize_t count = ::read(input_, data + got, size - got);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throwErrno("nmh: read standard input");
        }
        if (count == 0) {
            return Fill::End;
        }
        got += static_cast<std::size_t>(count);
    }
    return Fill::Done;
}

FrameChannel::Frame FrameChannel::read()
{
    Frame frame;
    unsigned char prefix[4] = {};
    std::size_t got = 0;
    switch (fill(reinterpret_cast<char *>(prefix), sizeof prefix, got)) {
    case Fill::Interrupted:
        frame.status = Status::Interrupted;
        return frame;
    case Fill::End:
        frame.status = got == 0 ? Status::End : Status::Truncated;
        return frame;
    case Fill::Done:
        break;
    }
    frame.length = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8
                   | std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
    if (frame.length <= 2) {
        frame.status = Status::EndMarker;
        return frame;
    }
    if (frame.length > maxFrameLength) {
        frame.status = Status::TooLong;
        return frame;
    }
    // The length is within the limit: the body is made once at that size and the reads fill
    // it. Its pages cost memory only once bytes arrive in them, so a length whose bytes never
    // come costs little.
    FrameBody body(frame.length);
    const Fill result = fill(body.data(), body.size(), got);
    if (result != Fill::Done) {
        frame.status = result == Fill::Interrupted ? Status::Interrupted : Status::Truncated;
        return frame;
    }
    frame.body = std::move(body);
    frame.status = Status::Frame;
    return frame;
}

void FrameChannel::write(std::string_view body)
{
    if (body.size() > UINT32_MAX) {
        throw std::system_error(std::make_error_code(std::errc::message_size), "nmh: frame");
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    unsigned char prefix[4] = {static_cast<unsigned char>(length),
                               static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 24)};
    std::array<iovec, 2> parts{
        {{prefix, sizeof prefix}, {const_cast<char *>(body.data()), body.size()}}};

    const std::lock_guard<std::mutex> lock(writing_);
    iovec *next = parts.data();
    int left = static_cast<int>(parts.size());
    while (left > 0) {
        const long written = writeSome(next, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                awaitOutput();
                continue;
            }
            throwErrno("nmh: write standard output");
        }
        auto remaining = static_cast<std::size_t>(written);
        while (left > 0 && remaining >= next->iov_len) {
            remaining -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + remaining;
            next->iov_len -= remaining;
        }
    }
}

long FrameChannel::writeSome(const ::iovec *parts, int count)
{
    switch (kind_) {
    case Output::Pipe:
        return ::writev(pipeOutput_, parts, count);
    case Output::Socket: {
        msghdr message{};
        message.msg_iov = const_cast<iovec *>(parts);
        message.msg_iovlen = static_cast<std::size_t>(count);
        return ::sendmsg(output_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    case Output::Blocking:
        break;
    }
    return ::writev(output_, parts, count);
}

void FrameChannel::awaitOutput()
{
    const int output = kind_ == Output::Pipe ? pipeOutput_ : output_;
    for (;;) {
        std::array<pollfd, 2> watched{{{output, POLLOUT, 0}, {wakeRead_, POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("nmh: poll standard output");
        }
        // Output that can go on goes on, even after a wake-up; a peer that has gone is told
        // by the next write.
        if (watched[0].revents != 0) {
            return;
        }
        if (watched[1].revents != 0) {
            throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                    "nmh: write standard output given up");
        }
    }
}

} // namespace orvalen::plugin::module
