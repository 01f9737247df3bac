#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace orvalen::plugin::module {

/// The native-messaging frame stream: a 4-byte little-endian length, then that many bytes.
/// Reads block on the input descriptor until a whole frame is there, the input ends or
/// `wake` is called from another thread; writes are whole frames, serialised by a mutex and
/// checked. Neither descriptor is owned.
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
    /// has gone); the stream cannot be used after that.
    void write(std::string_view body);

    /// Makes the current and every later `read` return `Interrupted`. Any thread.
    void wake();

private:
    enum class Fill { Done, End, Interrupted };
    /// Reads exactly `size` bytes into `data`, or stops at the end of input or a wake-up.
    Fill fill(char *data, std::size_t size, std::size_t &got);

    int input_;
    int output_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex writing_;
};

} // namespace orvalen::plugin::module
