/*
 * Encodes bytes to base64 and decodes them strictly, with helpers for certificate text in PEM
 * form. The encoder turns three bytes into four characters through a table of character pairs, and
 * the decoder maps characters back through a table built at compile time. Decoding accepts no line
 * breaks or PEM markers, so such text goes through stripPem first. Bad input ends in a
 * DecodeError.
 */
#include "shared/base64.h"

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace orvalen::plugin::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real values stop at 63, so a marker with the two top bits set can't be mistaken for one; decode
// relies on those bits.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr boost::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr boost::string_view kPemEnd = "-----END CERTIFICATE-----";

constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto &entry : table) {
        entry = kInvalid;
    }
    // Stops at 64 because the array also holds the terminating null, which must stay invalid.
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

// Two output characters for every 12-bit value, so the encoder does two lookups a group.
struct PairTable
{
    char pairs[4096][2];

    PairTable()
    {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = kAlphabet[i >> 6];
            pairs[i][1] = kAlphabet[i & 0x3F];
        }
    }
};

const PairTable &pairTable()
{
    // Filled once, on the first call to encode; later calls only read it.
    static const PairTable table;
    return table;
}

[[noreturn]] void fail(const std::string &reason)
{
    DecodeError error("base64: " + reason);
    // Attaches the bare reason as a nested std::invalid_argument, for handlers that unpack the
    // cause from the Boost error info.
    error << boost::errinfo_nested_exception(boost::copy_exception(std::invalid_argument(reason)));
    BOOST_THROW_EXCEPTION(error);
}

[[noreturn]] void failAt(std::size_t offset)
{
    fail("invalid character at offset " + std::to_string(offset));
}

} // namespace

DecodeError::DecodeError(const std::string &what)
    : std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), what)
{}

DecodeError::~DecodeError() = default;

std::string encode(boost::string_view bytes)
{
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    std::string text((bytes.size() + 2) / 3 * 4, '\0');
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    char *out = &text[0];
    const auto &pairs = pairTable().pairs;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        // The 24-bit group splits into two 12-bit indexes, both below 4096. "Man" is 0x4D616E, so
        // 0x4D6 gives "TW" and 0x16E gives "Fu".
        std::memcpy(out, pairs[group >> 12], 2);
        std::memcpy(out + 2, pairs[group & 0xFFF], 2);
        out += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes remain. Their missing low bits stay zero, and '=' fills the places that
        // carry no data: "A" becomes "QQ==".
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        if (rest == 2) {
            group |= std::uint32_t(in[i + 1]) << 8;
        }
        *out++ = kAlphabet[(group >> 18) & 0x3F];
        *out++ = kAlphabet[(group >> 12) & 0x3F];
        *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    return text;
}

std::string decode(boost::string_view text)
{
    // Everything from the first '=' on counts as padding, so a later character of another kind is
    // an error at its own offset: "QQ=A" fails at 3.
    const std::size_t firstPad = text.find('=');
    const std::size_t length = firstPad == boost::string_view::npos ? text.size() : firstPad;
    const std::size_t padding = text.size() - length;
    for (std::size_t i = length; i < text.size(); ++i) {
        if (text[i] != '=') {
            failAt(i);
        }
    }
    const std::size_t leftover = length % 4;
    // One character carries only 6 bits, too few for a byte.
    if (leftover == 1) {
        fail("incomplete last group");
    }
    // Padding may be left out, but when present it must fill the group exactly: "QUI" and "QUI="
    // both give "AB", while "QUI==" is refused.
    if (padding > 0 && (leftover == 0 || leftover + padding != 4)) {
        fail("padding does not complete the last group");
    }

    // A tail of two characters adds one byte and a tail of three adds two.
    std::string bytes(length / 4 * 3 + (leftover ? leftover - 1 : 0), '\0');
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    auto *out = reinterpret_cast<unsigned char *>(&bytes[0]);
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        const std::uint32_t a = kDecode[in[i]];
        const std::uint32_t b = kDecode[in[i + 1]];
        const std::uint32_t c = kDecode[in[i + 2]];
        const std::uint32_t d = kDecode[in[i + 3]];
        // One test covers four characters, since only the invalid marker sets these bits. The
        // slower loop then finds which one to report.
        if ((a | b | c | d) & 0xC0) {
            for (std::size_t j = i; j < i + 4; ++j) {
                if (kDecode[in[j]] == kInvalid) {
                    failAt(j);
                }
            }
        }
        const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        *out++ = static_cast<unsigned char>(group >> 16);
        *out++ = static_cast<unsigned char>(group >> 8);
        *out++ = static_cast<unsigned char>(group);
    }
    if (leftover > 0) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < leftover; ++j) {
            const std::uint8_t value = kDecode[in[i + j]];
            if (value == kInvalid) {
                failAt(i + j);
            }
            // Puts the characters at shifts 18, 12 and 6, the same places as in a full group.
            group |= std::uint32_t(value) << (18 - 6 * j);
        }
        *out++ = static_cast<unsigned char>(group >> 16);
        if (leftover == 3) {
            *out++ = static_cast<unsigned char>(group >> 8);
        }
    }
    return bytes;
}

// A cheap guess from the start of the text: at most ten characters are looked at, so a true result
// doesn't promise that decode will succeed.
bool isBase64OrPem(boost::string_view text)
{
    if (text.starts_with(kPemBegin) || text.empty()) {
        return true;
    }
    const std::size_t count = std::min<std::size_t>(text.size(), 10);
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kDecode[c] == kInvalid && c != '\r' && c != '\n') {
            return false;
        }
    }
    return true;
}

std::string stripPem(boost::string_view text)
{
    std::string body(text);
    if (const auto begin = body.find(kPemBegin.data(), 0, kPemBegin.size());
        begin != std::string::npos) {
        body.erase(begin, kPemBegin.size());
    }
    // Searches from the end, so the last end marker is the one removed. A missing marker is no
    // error.
    if (const auto end = body.rfind(kPemEnd.data(), std::string::npos, kPemEnd.size());
        end != std::string::npos) {
        body.erase(end, kPemEnd.size());
    }
    std::string result;
    result.reserve(body.size());
    for (const char c : body) {
        if (c != '\r' && c != '\n') {
            result += c;
        }
    }
    return result;
}

} // namespace orvalen::plugin::base64
