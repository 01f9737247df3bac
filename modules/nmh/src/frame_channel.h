#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

struct iovec;

namespace orvalen::plugin::module {

/// The native-messaging frame stream: a 4-byte little-endian length, then that many bytes.
/// Reads block on the input descriptor until a whole frame is there, the input ends or
/// `wake` is called from another thread; writes are whole frames, serialised by a mutex and
/// checked. A write to a pipe or socket waits while the peer reads nothing, and gives up once
/// `wake` has been called and it still cannot go on. Neither descriptor is owned.
class FrameChannel final
{
public:
    /// The longest frame body accepted from the browser (its own limit towards a host).
    static constexpr std::uint32_t maxFrameLength = 64u * 1024u * 1024u;

    enum class Status {
        Frame,       ///< `body` holds a frame of `length` bytes
        EndMarker,   ///< a length of 2 or less arrived; no body was read
        End,         ///< the input ended before a length
        Interrupted, ///< `wake` was called
        TooLong,     ///< the length passes `maxFrameLength`; nothing of the body was read
        Truncated,   ///< the input ended inside the length or the body
    };

    struct Frame
    {
        Status status = Status::End;
        std::uint32_t length = 0;
        std::string body;
    };

    /// Throws std::system_error when the wake-up pipe cannot be made.
    FrameChannel(int input, int output);
    ~FrameChannel();

    FrameChannel(const FrameChannel &) = delete;
    FrameChannel &operator=(const FrameChannel &) = delete;

    /// The next frame. Called by one thread at a time. Throws std::system_error when the input
    /// cannot be read.
    Frame read();

    /// Writes one frame. Throws std::system_error when it cannot be written whole (the peer
    /// has gone, or `wake` was called while the peer reads nothing: `errc::operation_canceled`);
    /// the stream cannot be used after that.
    void write(std::string_view body);

    /// Makes the current and every later `read` return `Interrupted`, and a `write` that
    /// cannot go on give up. Any thread.
    void wake();

private:
    enum class Fill { Done, End, Interrupted };
    /// Reads exactly `size` bytes into `data`, or stops at the end of input or a wake-up.
    Fill fill(char *data, std::size_t size, std::size_t &got);
    /// Writes what it can of `parts` without blocking where the output allows; -1 and errno.
    long writeSome(const ::iovec *parts, int count);
    /// Waits until the output takes bytes again; throws when `wake` came first.
    void awaitOutput();

    enum class Output { Blocking, Pipe, Socket };

    int input_;
    int output_;
    Output kind_ = Output::Blocking;
    /// A pipe's own non-blocking opening, so that the descriptor shared with others keeps its
    /// flags; -1 when not a pipe or when it could not be opened.
    int pipeOutput_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex writing_;
};

} // namespace orvalen::plugin::module
