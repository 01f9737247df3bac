/*
 * Turns UTF-16 into UTF-8 for canonical XML, replacing ASCII characters through one of two tables.
 * Both are filled during static initialisation and are constant afterwards, so threads may share
 * them.
 */
#include "canonical_escapes.h"

#include <cstring>

namespace orvalen::plugin::xml::internal {

namespace {

struct EscapeTables
{
    // Entries start as null, which means the character is written as itself.
    AsciiEscapes text{};
    AsciiEscapes attribute{};

    EscapeTables()
    {
        text['&'] = "&amp;";
        text['<'] = "&lt;";
        text['>'] = "&gt;";
        text['\r'] = "&#xD;";
        attribute['&'] = "&amp;";
        attribute['<'] = "&lt;";
        attribute['"'] = "&quot;";
        // Written raw, a tab or line feed in an attribute value would come back from a parser as a
        // space.
        attribute['\t'] = "&#x9;";
        attribute['\n'] = "&#xA;";
        attribute['\r'] = "&#xD;";
    }
};

const EscapeTables tables;

} // namespace

const AsciiEscapes &textEscapes() noexcept
{
    return tables.text;
}

const AsciiEscapes &attributeEscapes() noexcept
{
    return tables.attribute;
}

// Does not check the room in `to`: a unit takes at most 6 bytes as an escape and 3 otherwise.
char *writeEscapedUtf8(char *to,
                       const XMLCh *text,
                       std::size_t length,
                       const AsciiEscapes *escapes) noexcept
{
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t unit = text[i];
        if (unit < 0x80) {
            const char *replacement = escapes != nullptr ? (*escapes)[unit] : nullptr;
            if (replacement == nullptr) {
                *to++ = static_cast<char>(unit);
            } else {
                const std::size_t size = std::strlen(replacement);
                std::memcpy(to, replacement, size);
                to += size;
            }
        } else if (unit < 0x800) {
            *to++ = static_cast<char>(0xC0 | (unit >> 6));
            *to++ = static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00
                   && text[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, written
            // as F0 9F 98 80.
            const char32_t code = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Steps over the low half, which would otherwise be written again as three bytes.
            ++i;
            *to++ = static_cast<char>(0xF0 | (code >> 18));
            *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *to++ = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *to++ = static_cast<char>(0xE0 | (unit >> 12));
            *to++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            *to++ = static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return to;
}

} // namespace orvalen::plugin::xml::internal
