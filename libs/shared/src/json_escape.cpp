#include "shared/json_escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orvalen::plugin::json {

namespace {

constexpr std::uint64_t everyByte = 0x0101010101010101u;
constexpr std::uint64_t highBits = 0x8080808080808080u;

// Non-zero when a byte of `word` is below `limit` (at most 0x80); exact for the word as a
// whole, though not for telling which byte.
constexpr std::uint64_t byteBelow(std::uint64_t word, std::uint64_t limit)
{
    return (word - everyByte * limit) & ~word & highBits;
}

constexpr bool holdsEscaped(std::uint64_t word)
{
    return (byteBelow(word, 0x20) | byteBelow(word ^ (everyByte * '"'), 1)
            | byteBelow(word ^ (everyByte * '\\'), 1))
           != 0;
}

#ifdef __SSE2__
/// The bytes among the 16 at `at` that are escaped (below 0x20, '"' or '\\') as 0xFF.
__m128i escapedBytes(const char *at)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    // A byte is below 0x20 when the unsigned minimum with 0x1F is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return _mm_or_si128(control, _mm_or_si128(quote, backslash));
}

/// A mask of the bytes among the 16 at `at` that are escaped.
int escapedMask(const char *at)
{
    return _mm_movemask_epi8(escapedBytes(at));
}
#endif

constexpr bool escaped(char c)
{
    return escapedSize(static_cast<unsigned char>(c)) != 1;
}

void appendEscape(std::string &out, unsigned char c)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    char shortForm = 0;
    switch (c) {
    case '"':
        shortForm = '"';
        break;
    case '\\':
        shortForm = '\\';
        break;
    case '\b':
        shortForm = 'b';
        break;
    case '\f':
        shortForm = 'f';
        break;
    case '\n':
        shortForm = 'n';
        break;
    case '\r':
        shortForm = 'r';
        break;
    case '\t':
        shortForm = 't';
        break;
    default:
        break;
    }
    if (shortForm != 0) {
        const char escape[] = {'\\', shortForm};
        out.append(escape, sizeof escape);
        return;
    }
    const char escape[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
    out.append(escape, sizeof escape);
}

} // namespace

std::size_t nextEscaped(std::string_view text, std::size_t from)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    const char *at = begin + std::min(from, text.size());
#ifdef __SSE2__
    // Long texts with few escapes (documents, echoes) go 64 bytes a step, then sixteen bytes
    // a step while they last; the rest by words and bytes.
    while (end - at >= 64) {
        const __m128i any =
            _mm_or_si128(_mm_or_si128(escapedBytes(at), escapedBytes(at + 16)),
                         _mm_or_si128(escapedBytes(at + 32), escapedBytes(at + 48)));
        if (_mm_movemask_epi8(any) != 0) {
            break;
        }
        at += 64;
    }
    while (end - at >= 16) {
        const int mask = escapedMask(at);
        if (mask != 0) {
            return static_cast<std::size_t>(at - begin)
                   + __builtin_ctz(static_cast<unsigned>(mask));
        }
        at += 16;
    }
#endif
    while (at < end) {
        if (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if (!holdsEscaped(word)) {
                at += 8;
                continue;
            }
        }
        for (const char *stop = std::min(end, at + 8); at < stop; ++at) {
            if (escaped(*at)) {
                return static_cast<std::size_t>(at - begin);
            }
        }
    }
    return text.size();
}

std::size_t escapedLength(std::string_view text)
{
    std::size_t length = text.size();
    for (std::size_t at = nextEscaped(text, 0); at < text.size(); at = nextEscaped(text, at + 1)) {
        length += escapedSize(static_cast<unsigned char>(text[at])) - 1;
    }
    return length;
}

void appendEscaped(std::string &out, std::string_view text)
{
    std::size_t at = 0;
    while (true) {
        const std::size_t next = nextEscaped(text, at);
        out.append(text.data() + at, next - at);
        if (next == text.size()) {
            break;
        }
        appendEscape(out, static_cast<unsigned char>(text[next]));
        at = next + 1;
    }
}

void appendString(std::string &out, std::string_view text)
{
    out.push_back('"');
    appendEscaped(out, text);
    out.push_back('"');
}

} // namespace orvalen::plugin::json
