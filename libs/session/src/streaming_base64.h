#pragma once

#include <cstddef>
#include <string>

namespace orvalen::plugin::detail {

/// Decodes a chunk text made of whole base64 groups without padding into `out`, whose memory
/// is reused from chunk to chunk. Such a text decodes on its own to the same bytes it stands
/// for inside the document's text. False, with `out` undefined, for any other text.
bool decodeWholeGroups(const std::string &text, std::string &out);

/// Decodes base64 text that arrives in pieces cut anywhere: whole groups of four are decoded
/// as they come, the rest waits for the next piece. Throws as `base64::decode` does.
class StreamingBase64 final
{
public:
    std::string feed(const char *data, std::size_t size);

    /// Whether no undecoded text is waiting.
    bool idle() const { return pending_.empty(); }

    /// Decodes what is left.
    std::string finish();

private:
    std::string pending_;
};

} // namespace orvalen::plugin::detail
