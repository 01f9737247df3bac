/*
 * Turns the frames read from a host back into whole replies. Each frame is measured, checked for
 * UTF-8 and parsed; a message in one frame is returned at once, while the result of a chunk waits
 * in the slot of its number until its set is full. The statistics gather over the frames of one
 * reply and leave with it. At most one chunked reply is open at a time, and a frame that does not
 * parse or does not fit it throws ProtocolError.
 */
#include "nmh_client/reply_assembler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace orvalen::plugin::client {

namespace {

/// Chunk numbers are decimal, without sign or blanks, and not absurdly long.
std::optional<std::size_t> decimal(const std::string &text)
{
    // Nine digits keep std::stoul in range: 999999999 fits even 32 bits, so the conversion below
    // cannot throw.
    if (text.empty() || text.size() > 9
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(text));
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    const auto *at = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = at + text.size();
    while (at < end) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t size = 0;
        std::uint32_t value = 0;
        // The smallest value that needs this many bytes. It catches overlong forms: C0 80 decodes
        // to 0, which is below 0x80 and so is refused.
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            size = 2;
            value = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            size = 3;
            value = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            size = 4;
            value = lead & 0x07u;
            least = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop below, which reads up to at[size - 1]: a sequence cut off by
        // the end of the text is invalid.
        if (static_cast<std::size_t>(end - at) < size) {
            return false;
        }
        for (std::size_t i = 1; i < size; ++i) {
            if ((at[i] & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (at[i] & 0x3Fu);
        }
        // Surrogates and values past the last code point have the right bit pattern but are no
        // characters, so only the decoded value can rule them out.
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        at += size;
    }
    return true;
}

std::optional<Reply> ReplyAssembler::addFrame(std::string frame)
{
    // Size and encoding are taken first, because the frame's text is moved into the parser below.
    const std::size_t size = frame.size();
    const bool utf8 = isValidUtf8(frame);
    format::Message message;
    try {
        format::from_json(std::move(frame), message);
    } catch (const std::exception &error) {
        throw ProtocolError(std::string("frame is no message: ") + error.what());
    }
    return add(std::move(message), size, utf8);
}

std::optional<Reply> ReplyAssembler::add(format::Message part, std::size_t frameSize, bool utf8)
{
    stats_.frames += 1;
    stats_.largestFrame = std::max(stats_.largestFrame, frameSize);
    stats_.framesAreUtf8 = stats_.framesAreUtf8 && utf8;

    if (part.meta.chunks.empty() || part.meta.chunks == "1") {
        if (pending()) {
            throw ProtocolError("a whole message came while chunks of \"" + id_
                                + "\" were missing");
        }
        Reply reply = std::move(stats_);
        stats_ = Reply{};
        reply.message = std::move(part);
        return reply;
    }

    const auto number = decimal(part.meta.chunk);
    const auto count = decimal(part.meta.chunks);
    if (!number || !count || *number < 1 || *number > *count) {
        throw ProtocolError("bad chunk number \"" + part.meta.chunk + "\" of \"" + part.meta.chunks
                            + "\"");
    }
    // Whichever chunk comes first opens the set, not necessarily number 1; later ones must agree
    // on both id and count.
    if (!pending()) {
        id_ = part.id;
        count_ = *count;
        received_ = 0;
        results_.assign(count_, std::nullopt);
    } else if (part.id != id_ || *count != count_) {
        throw ProtocolError("chunk of \"" + part.id + "\" (" + part.meta.chunks
                            + ") came among the chunks of \"" + id_ + "\" ("
                            + std::to_string(count_) + ")");
    }
    // Numbers start at 1 and slots at 0. An optional tells a chunk with an empty result from one
    // that has not come.
    auto &slot = results_[*number - 1];
    if (slot) {
        throw ProtocolError("chunk " + part.meta.chunk + " of \"" + id_ + "\" came twice");
    }
    // Taken out before the part itself is moved, so first_ keeps the envelope of chunk 1 without
    // its text.
    slot = std::move(part.method.result);
    part.method.result.clear();
    if (*number == 1) {
        first_ = std::move(part);
    }
    if (++received_ < count_) {
        return std::nullopt;
    }

    Reply reply = std::move(stats_);
    stats_ = Reply{};
    reply.message = std::move(*first_);
    first_.reset();
    std::size_t total = 0;
    // Each slot holds a value here: count_ different numbers between 1 and count_ have been
    // stored, as repeats throw above.
    for (const auto &result : results_) {
        total += result->size();
    }
    std::string &joined = reply.message.method.result;
    joined.clear();
    joined.reserve(total);
    for (const auto &result : results_) {
        joined += *result;
    }
    // The joined reply looks like one that came in a single frame.
    reply.message.meta.chunk.clear();
    reply.message.meta.chunks.clear();
    results_.clear();
    count_ = 0;
    received_ = 0;
    id_.clear();
    return reply;
}

} // namespace orvalen::plugin::client
