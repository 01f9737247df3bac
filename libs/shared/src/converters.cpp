/*
 * Adapts the base64 functions to the converter interface and implements the conversion of UTF-8
 * into UTF-16LE. The latter reads one code point at a time and writes it as one or two 16-bit
 * units, with ill-formed input replaced instead of rejected.
 */
#include "shared/converters.h"

#include "shared/base64.h"

#include <cstdint>

namespace orvalen::plugin {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing it; an ill-formed sequence gives U+FFFD and
// consumes its lead byte plus the continuation bytes that fit (maximal subpart).
char32_t nextCodePoint(const unsigned char *data, std::size_t size, std::size_t &i)
{
    const unsigned char lead = data[i++];
    if (lead < 0x80) {
        return lead;
    }
    int count = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2;
        value = lead & 0x0F;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < count; ++k) {
        // The byte that fails the test is not consumed, so it starts the next sequence: E2 82 41
        // gives U+FFFD and then the letter A.
        if (i >= size || data[i] < low || data[i] > high) {
            return kReplacement;
        }
        value = (value << 6) | (data[i++] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return value;
}

// Writes the low byte first by shifting, so the result does not depend on the byte order of the
// host.
void appendUnit(std::string &out, std::uint16_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

} // namespace

std::string base64::converter::Encoder::convert(const char *data, std::size_t size)
{
    return base64::encode(boost::string_view(data, size));
}

std::string base64::converter::Decoder::convert(const char *data, std::size_t size)
{
    return base64::decode(boost::string_view(data, size));
}

std::string ucs2le::converter::Encoder::convert(const char *data, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::string out;
    // Two output bytes per input byte is the upper bound: ASCII and stray bytes double, and longer
    // sequences take less or the same.
    out.reserve(size * 2);
    std::size_t i = 0;
    while (i < size) {
        const char32_t c = nextCodePoint(bytes, size, i);
        if (c >= 0x10000) {
            // Code points past U+FFFF become a surrogate pair. For U+1F600, v is F600, which gives
            // D83D and DE00.
            const char32_t v = c - 0x10000;
            appendUnit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            appendUnit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            appendUnit(out, static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

} // namespace orvalen::plugin
