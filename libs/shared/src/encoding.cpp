/*
 * Guesses the encoding of a byte buffer, converts text between UTF-8, wide strings and cp1251, and
 * checks or repairs UTF-8. Detection goes from the strictest test to the loosest: a UTF-8 scan,
 * then UTF-16 line ends, then the share of zero bytes. Repair and the search for ill-formed bytes
 * both rest on utf8SequenceLength(), so they agree on what counts as a sequence.
 */
#include "shared/encoding.h"

#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/locale/utf.hpp>

#include <cstdint>
#include <cstring>

namespace orvalen::plugin {

namespace {

constexpr const char *kCp1251 = "cp1251";

// Step 1: a UTF-8 scan. Returns the encoding when the buffer is UTF-8 (a truncated last
// sequence included), or -1 when the buffer needs the UTF-16 and binary tests.
int scanUtf8(const unsigned char *data, std::size_t size)
{
    bool multiByte = false;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        // A zero byte leaves the decision to the later tests, because Latin text in UTF-16 has a
        // zero in every character.
        if (lead == 0) {
            return -1;
        }
        ++i;
        if (lead <= 0x7F) {
            continue;
        }
        int continuation = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
        } else {
            return -1;
        }
        // Running out of data is no error here, so a buffer cut in the middle of its last
        // character still counts as UTF-8.
        for (; continuation > 0 && i < size; --continuation, ++i) {
            if (data[i] < 0x80 || data[i] > 0xBF) {
                return -1;
            }
            multiByte = true;
        }
    }
    return multiByte ? Utf8 : Ascii;
}

// Step 2: line ends in UTF-16 order. Returns the encoding, or -1 when undecided.
int scanLineEnds(const unsigned char *data, std::size_t size)
{
    if (size < 2) {
        return -1;
    }
    std::size_t little = 0;
    std::size_t big = 0;
    // Looks at whole aligned pairs only, and an odd last byte is ignored. The bytes 0D 00 0A 00
    // count as two little-endian line ends.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto isLineEnd = [](unsigned char c) { return c == '\r' || c == '\n'; };
        if (isLineEnd(data[i]) && data[i + 1] == 0) {
            ++little;
        } else if (data[i] == 0 && isLineEnd(data[i + 1])) {
            ++big;
        }
        // Line ends in both byte orders contradict each other, so the zero-byte statistics have to
        // decide.
        if (little && big) {
            return -1;
        }
    }
    if (little) {
        return Utf16Le;
    }
    return big ? Utf16Be : -1;
}

} // namespace

int detectEncoding(const unsigned char *data, std::size_t size)
{
    // An empty buffer is answered here as Ascii, so the divisions below do not meet a size of
    // zero.
    if (const int utf8 = scanUtf8(data, size); utf8 >= 0) {
        return utf8;
    }
    if (const int lineEnds = scanLineEnds(data, size); lineEnds >= 0) {
        return lineEnds;
    }
    std::size_t even = 0;
    std::size_t odd = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            ++(i % 2 == 0 ? even : odd);
        }
    }
    // Each parity covers half of the buffer, hence the factor of two. With 1000 bytes, 10 zeros at
    // even and 400 at odd offsets give 0.02 and 0.8, which is Utf16Le: the high byte of a Latin
    // letter comes second there.
    const double n = static_cast<double>(size);
    if (2 * even / n < 0.1 && 2 * odd / n > 0.7) {
        return Utf16Le;
    }
    if (2 * odd / n < 0.1 && 2 * even / n > 0.7) {
        return Utf16Be;
    }
    // Zeros without a clear UTF-16 pattern mean binary data; without any zero the buffer is taken
    // as text in a single-byte encoding.
    return even + odd > 0 ? Binary : EightBit;
}

std::wstring utf8ToWide(boost::string_view text)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(text.data(), text.data() + text.size());
}

std::string wideToUtf8(std::wstring_view text)
{
    return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size());
}

std::string cp1251ToUtf8(boost::string_view bytes)
{
    // With skip, bytes that have no mapping are dropped instead of raising an error.
    return boost::locale::conv::to_utf<char>(
        bytes.data(), bytes.data() + bytes.size(), kCp1251, boost::locale::conv::skip);
}

std::wstring cp1251ToWide(boost::string_view bytes)
{
    return boost::locale::conv::to_utf<wchar_t>(
        bytes.data(), bytes.data() + bytes.size(), kCp1251, boost::locale::conv::skip);
}

// Characters that cp1251 lacks are dropped, so the result can be shorter than the text or even
// empty for text that is not; toPath() checks for the latter.
std::string utf8ToCp1251(boost::string_view text)
{
    return boost::locale::conv::from_utf<char>(
        text.data(), text.data() + text.size(), kCp1251, boost::locale::conv::skip);
}

std::string wideToCp1251(std::wstring_view text)
{
    return boost::locale::conv::from_utf<wchar_t>(
        text.data(), text.data() + text.size(), kCp1251, boost::locale::conv::skip);
}

bool isWellFormedUtf8(boost::string_view text)
{
    using Traits = boost::locale::utf::utf_traits<char>;
    const char *position = text.data();
    const char *const end = text.data() + text.size();
    while (position != end) {
        // decode() moves the position forward itself, which is what makes the loop advance.
        const boost::locale::utf::code_point decoded = Traits::decode(position, end);
        if (decoded == boost::locale::utf::illegal || decoded == boost::locale::utf::incomplete) {
            return false;
        }
    }
    return true;
}

// Returns the length of the well-formed sequence at the start of the text, or 0 with the number of
// bytes to replace in illFormed. The text must not be empty, as its first byte is read without a
// check. On success illFormed is left alone.
std::size_t utf8SequenceLength(std::string_view text, std::size_t &illFormed)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    // The range of the second byte narrows for the leads that would allow overlong forms,
    // surrogates or code points past U+10FFFF.
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        illFormed = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        if (i >= text.size() || bytes[i] < low || bytes[i] > high) {
            // Counts the lead and the continuation bytes that fitted. For E2 82 41 the loop stops
            // at i = 2, so two bytes are replaced and 41 is read again as a lead.
            illFormed = i;
            return 0;
        }
        // Only the second byte has a narrowed range; later ones use the full 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    return continuation + 1;
}

namespace {

/// The offset of the first ill-formed sequence of `text`; `text.size()` when there is none.
/// Runs of ASCII are passed over eight bytes a step.
std::size_t firstIllFormed(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at >= 8) {
            std::uint64_t word;
            // Copying avoids an unaligned read. The mask tests the top bit of all eight bytes at
            // once, so byte order does not matter.
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                at += 8;
                continue;
            }
        }
        std::size_t illFormed = 0;
        const std::size_t length = utf8SequenceLength(text.substr(at), illFormed);
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return text.size();
}

} // namespace

// Replaces each ill-formed sequence with U+FFFD and returns true if the text was changed.
// Well-formed text is left untouched and costs no allocation.
bool makeWellFormedUtf8(std::string &text)
{
    std::size_t at = firstIllFormed(text);
    if (at == text.size()) {
        return false;
    }
    std::string fixed;
    fixed.reserve(text.size() + 16);
    fixed.append(text, 0, at);
    const std::string_view view(text);
    while (at < view.size()) {
        std::size_t illFormed = 0;
        const std::size_t length = utf8SequenceLength(view.substr(at), illFormed);
        if (length == 0) {
            fixed += "\xEF\xBF\xBD";
            at += illFormed;
            continue;
        }
        const std::size_t next = at + length;
        // Takes the whole well-formed run after this sequence in one copy. When nothing ill-formed
        // follows, the run reaches the end of the text and the loop finishes.
        const std::size_t good = next + firstIllFormed(view.substr(next));
        fixed.append(view.data() + at, good - at);
        at = good;
    }
    // The view points into the text, so the text may change only after the loop.
    text.swap(fixed);
    return true;
}

} // namespace orvalen::plugin
