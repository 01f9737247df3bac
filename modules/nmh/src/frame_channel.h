#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct iovec;

namespace orvalen::plugin::module {

/// The bytes of one frame body, made once at their final size and not filled before the input
/// fills them, followed by one NUL byte so that the text can be parsed in place.
class FrameBody final
{
public:
    FrameBody() = default;

    /// Throws std::bad_alloc when `size` bytes cannot be had.
    explicit FrameBody(std::size_t size)
        : bytes_(new char[size + 1])
        , size_(size)
    {
        bytes_[size] = '\0';
    }

    char *data() { return bytes_.get(); }

    const char *data() const { return bytes_.get(); }

    std::size_t size() const { return size_; }

    bool empty() const { return size_ == 0; }

    std::string_view view() const { return {bytes_.get(), size_}; }

    /// Appends `part`, which lies inside this body, to `out` in steps, and gives the body's
    /// pages up to each step's end back to the system once they are copied, so that the bytes
    /// are not held twice. The body's bytes before the end of `part` are lost. A text of less
    /// than 4 MiB, or one that does not lie inside the body, is appended as it is.
    void moveInto(std::string_view part, std::string &out);

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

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
        /// Empty unless `status` is `Frame`.
        FrameBody body;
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
