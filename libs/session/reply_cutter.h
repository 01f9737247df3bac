#pragma once

#include "shared/message.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace orvalen::plugin {

/// Cuts a reply too long for one frame of the browser into chunk messages: only the method's
/// result is shared out among them, cut between UTF-8 sequences, and every other field
/// repeats in each chunk. Holds no state; any thread.
class ReplyCutter final
{
public:
    /// A reply whose JSON text reaches this size is cut into chunks.
    static constexpr std::size_t splitThreshold = 0x100000u;
    /// The largest JSON text of one chunk of a cut reply.
    static constexpr std::size_t maxFrameSize = 0xFFFFFu;

    /// The reply itself when its JSON text is shorter than `splitThreshold`; otherwise chunk
    /// copies in sending order whose JSON texts are each at most `maxFrameSize` bytes, the
    /// result cut only between UTF-8 sequences. A reply whose other fields alone do not fit
    /// into one frame gives one small error reply (code 20023) instead.
    std::vector<boost::shared_ptr<format::Message>>
    splitIntoChunks(const boost::shared_ptr<format::Message> &reply) const;

    /// Takes the JSON text of one frame; the text is valid only during the call.
    using FrameWriter = std::function<void(std::string_view)>;

    /// Gives `write`, in sending order, the JSON text of every message that `splitIntoChunks`
    /// makes of `reply`, byte for byte the same, without making those messages: each chunk's
    /// text is written once, into one buffer that every chunk uses in turn. The reply's result
    /// is set aside meanwhile and put back before it returns or throws.
    void writeFrames(const boost::shared_ptr<format::Message> &reply,
                     const FrameWriter &write) const;
};

} // namespace orvalen::plugin
