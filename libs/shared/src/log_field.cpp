#include "shared/log_field.h"

#include "shared/encoding.h"

#include <string_view>

namespace orvalen::plugin::log_field {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

/// Where a cut of a text longer than `limit` falls: after at most `limit` bytes, moved back
/// to the start of a UTF-8 sequence that the limit would split.
std::size_t cutPoint(boost::string_view text, std::size_t limit)
{
    std::size_t end = limit;
    for (int step = 0; step < 3 && end > 0 && isContinuation(text[end]); ++step) {
        --end;
    }
    return isContinuation(text[end]) ? limit : end;
}

/// Writes the first `end` bytes of `text` with control characters escaped; with `escape`
/// set, `"` and `escape` itself are preceded by it.
void appendEscaped(std::string &out, boost::string_view text, std::size_t end, char escape)
{
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xF];
        } else if (c >= 0x80) {
            std::size_t illFormed = 0;
            const std::size_t length =
                utf8SequenceLength(std::string_view(text.data() + i, end - i), illFormed);
            if (length == 0) {
                // Bytes that are no UTF-8 are written as the replacement character, so that
                // every line of the log is UTF-8.
                out += "\xEF\xBF\xBD";
                i += illFormed - 1;
            } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // A C1 control such as NEL (U+0085), which some readers take for a line break.
                const auto low = static_cast<unsigned char>(text[++i]);
                out += "\\u00";
                out += hexDigits[low >> 4];
                out += hexDigits[low & 0xF];
            } else {
                out.append(text.data() + i, length);
                i += length - 1;
            }
        } else {
            if (escape != '\0' && (c == '"' || c == static_cast<unsigned char>(escape))) {
                out += escape;
            }
            out += static_cast<char>(c);
        }
    }
}

std::string escaped(boost::string_view text, std::size_t limit, char escape)
{
    const std::size_t end = text.size() > limit ? cutPoint(text, limit) : text.size();
    std::string out;
    out.reserve(end + 32);
    appendEscaped(out, text, end, escape);
    if (end < text.size()) {
        out += "\xE2\x80\xA6(" + std::to_string(text.size() - end) + " bytes)";
    }
    return out;
}

} // namespace

std::string loggable(boost::string_view text, std::size_t limit)
{
    return escaped(text, limit, '\0');
}

std::string quoted(boost::string_view text, char escape, std::size_t limit)
{
    return '"' + escaped(text, limit, escape) + '"';
}

} // namespace orvalen::plugin::log_field
