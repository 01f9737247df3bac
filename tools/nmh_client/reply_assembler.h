#pragma once

#include "shared/message.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvalen::plugin::client {

/// The host broke the reply protocol: a chunk out of range, a repeated or foreign chunk, or a
/// frame that is no message.
class ProtocolError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One whole reply, and what the frames that carried it looked like.
struct Reply
{
    /// The reply as the host made it before cutting: chunk results joined in order,
    /// `meta.chunk` and `meta.chunks` empty.
    format::Message message;
    /// Frames that carried it (1 for a reply that was not cut).
    std::size_t frames = 0;
    /// Size in bytes of the longest of those frame bodies.
    std::size_t largestFrame = 0;
    /// Whether every frame body was valid UTF-8.
    bool framesAreUtf8 = true;
};

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

/// Joins the frames of one reply back into the reply, as the browser extension does: a message
/// whose `meta.chunks` is empty or "1" is a whole reply; otherwise chunks 1..N of one id (any
/// order) are collected and their `method.result` texts joined in chunk order, every other field
/// taken from chunk 1. After a ProtocolError the assembler is spent: use a new one.
class ReplyAssembler final
{
public:
    /// Takes the JSON text of one frame; the reply when it is complete. Raises ProtocolError for
    /// a frame that is no message or a chunk that does not belong.
    std::optional<Reply> addFrame(std::string frame);

    /// Takes one received message; `frameSize` and `utf8` describe the frame that carried it.
    std::optional<Reply> add(format::Message part, std::size_t frameSize = 0, bool utf8 = true);

    /// Whether chunks of an unfinished reply are held.
    bool pending() const { return count_ != 0; }

private:
    std::string id_;
    std::size_t count_ = 0;
    std::size_t received_ = 0;
    std::vector<std::optional<std::string>> results_;
    std::optional<format::Message> first_;
    Reply stats_;
};

} // namespace orvalen::plugin::client
