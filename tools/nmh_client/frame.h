#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalen::plugin::client {

/// A timeout that never runs out.
inline constexpr std::chrono::milliseconds noTimeout{-1};

/// A frame did not arrive (or could not be written) in time.
class FrameTimeout final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The stream ended inside a frame: in its length or in its body.
class ShortFrame final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The 4-byte little-endian length that starts a frame.
std::string lengthPrefix(std::uint32_t length);

/// The bytes of one frame: the length prefix, then `body`. Raises std::length_error for a
/// body of 4 GiB or more.
std::string frameBytes(std::string_view body);

/// Writes every byte to `fd`, waiting with poll() while the descriptor is full, retrying
/// interrupted calls. The timeout is kept exactly on a non-blocking descriptor (HostProcess
/// makes its pipes so); on a blocking one a single write may wait longer. SIGPIPE is held back for the calling thread,
/// so a closed reader gives std::system_error (EPIPE) instead of ending the process. Raises
/// std::system_error on a failed write and FrameTimeout when `timeout` runs out first.
void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout = noTimeout);

/// Writes one frame: the length prefix, then `body`. The codec sets no upper bound below the
/// 32-bit length. Errors as `writeAll`; std::length_error for a body of 4 GiB or more.
void writeFrame(int fd, std::string_view body, std::chrono::milliseconds timeout = noTimeout);

/// Reads one frame body from `fd`; nullopt when the stream ends cleanly before a length.
/// `timeout` covers the whole frame. Raises ShortFrame when the stream ends inside the length
/// or the body, FrameTimeout when the frame is not complete in time, std::system_error on a
/// failed read. Any length is read as it is (no cap).
std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout = noTimeout);

/// Reads whatever `fd` delivers until the end of the stream; raises FrameTimeout when the
/// end does not come in time.
std::string readToEnd(int fd, std::chrono::milliseconds timeout = noTimeout);

} // namespace orvalen::plugin::client
