/*
 * Converts text both ways between UTF-8 and code page 1251, one character at a time with a Unicode
 * code point as the middle step. Each public function loops over its input, gets a code point from
 * a decoding helper and writes its encoded form to the caller's buffer. Both directions share one
 * table for the irregular bytes 0x80 to 0xBF, so they cannot disagree. No terminating zero is
 * written, so callers must use the returned count.
 */
#include "winapi/code_page.h"

#include <cstdint>

namespace orvalen::plugin::winapi {

namespace {

// The characters of the bytes 0x80 to 0xBF; 0 where the code page has none. The bytes 0xC0
// to 0xFF are the letters U+0410 to U+044F in order.
constexpr char16_t upperHalf[64] = {
    u'\u0402', u'\u0403', u'\u201A', u'\u0453', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u20AC', u'\u2030', u'\u0409', u'\u2039', u'\u040A', u'\u040C', u'\u040B', u'\u040F',
    u'\u0452', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    0,         u'\u2122', u'\u0459', u'\u203A', u'\u045A', u'\u045C', u'\u045B', u'\u045F',
    u'\u00A0', u'\u040E', u'\u045E', u'\u0408', u'\u00A4', u'\u0490', u'\u00A6', u'\u00A7',
    u'\u0401', u'\u00A9', u'\u0404', u'\u00AB', u'\u00AC', u'\u00AD', u'\u00AE', u'\u0407',
    u'\u00B0', u'\u00B1', u'\u0406', u'\u0456', u'\u0491', u'\u00B5', u'\u00B6', u'\u00B7',
    u'\u0451', u'\u2116', u'\u0454', u'\u00BB', u'\u0458', u'\u0405', u'\u0455', u'\u0457'};

// Lies above U+10FFFF, so it cannot clash with a decoded character; zero would not do, since
// U+0000 is valid text.
constexpr char32_t invalid = 0xFFFFFFFF;

/// The character of one code-page byte; `invalid` for the one byte without a character.
char32_t fromCp1251(unsigned char byte) noexcept
{
    if (byte < 0x80) {
        return byte;
    }
    if (byte >= 0xC0) {
        return 0x0410 + (byte - 0xC0);
    }
    // Byte 0x98 lands on index 24, the table's only zero, and so becomes `invalid`.
    const char16_t mapped = upperHalf[byte - 0x80];
    return mapped == 0 ? invalid : mapped;
}

/// The code-page byte of a character; -1 when the code page has none.
int toCp1251(char32_t character) noexcept
{
    if (character < 0x80) {
        return static_cast<int>(character);
    }
    if (character >= 0x0410 && character <= 0x044F) {
        return static_cast<int>(0xC0 + (character - 0x0410));
    }
    for (int i = 0; i < 64; ++i) {
        if (upperHalf[i] != 0 && upperHalf[i] == character) {
            return 0x80 + i;
        }
    }
    return -1;
}

/// Decodes the UTF-8 sequence at `text[position]` and moves past it; `invalid` for a
/// malformed one (then one byte is skipped).
char32_t decodeUtf8(std::string_view text, std::size_t &position) noexcept
{
    // Reads without a bounds check: the caller must ensure that `position` is below `text.size()`.
    const auto lead = static_cast<unsigned char>(text[position++]);
    if (lead < 0x80) {
        return lead;
    }
    int trailing = 0;
    char32_t value = 0;
    // The smallest value that needs this sequence length, used below to reject overlong forms.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        trailing = 1;
        value = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        trailing = 2;
        value = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        trailing = 3;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return invalid;
    }
    for (int i = 0; i < trailing; ++i) {
        if (position >= text.size()
            || (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80) {
            // The byte that broke the sequence is not consumed, so it is decoded next as a lead:
            // E2 41 loses E2 but keeps "A".
            return invalid;
        }
        value = (value << 6) | (static_cast<unsigned char>(text[position++]) & 0x3F);
    }
    // C1 81 would decode to 0x41, below the least 0x80, and is refused; surrogates are refused
    // too.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return invalid;
    }
    return value;
}

} // namespace

std::size_t utf8ToCp1251(std::string_view utf8, char *out) noexcept
{
    std::size_t written = 0;
    std::size_t position = 0;
    // Ends because each decoding consumes at least one byte; at most one is written for it, so the
    // output never outgrows the input.
    while (position < utf8.size()) {
        const char32_t character = decodeUtf8(utf8, position);
        const int byte = character == invalid ? -1 : toCp1251(character);
        if (byte >= 0) {
            out[written++] = static_cast<char>(byte);
        }
    }
    return written;
}

std::size_t cp1251ToUtf8(std::string_view cp1251, char *out) noexcept
{
    std::size_t written = 0;
    for (const char byte : cp1251) {
        const char32_t character = fromCp1251(static_cast<unsigned char>(byte));
        if (character == invalid) {
            continue;
        }
        // Byte 0x80 is U+0402 and becomes D0 82.
        if (character < 0x80) {
            out[written++] = static_cast<char>(character);
        } else if (character < 0x800) {
            out[written++] = static_cast<char>(0xC0 | (character >> 6));
            out[written++] = static_cast<char>(0x80 | (character & 0x3F));
        } else {
            // Byte 0x88 is U+20AC and becomes E2 82 AC. Table entries are 16-bit, so three bytes
            // are the most one input byte needs.
            out[written++] = static_cast<char>(0xE0 | (character >> 12));
            out[written++] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
            out[written++] = static_cast<char>(0x80 | (character & 0x3F));
        }
    }
    return written;
}

} // namespace orvalen::plugin::winapi
