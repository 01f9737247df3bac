#include "streaming_base64.h"

#include "shared/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvalen::plugin::detail {

namespace {

/// Marks a pair of characters that are not both in the base64 alphabet.
constexpr std::uint16_t invalidPair = 0x8000;

} // namespace

bool decodeWholeGroups(const std::string &text, std::string &out)
{
    // Two characters at a time: each pair of alphabet characters stands for 12 bits, any
    // other pair for the invalid mark.
    static const auto pairs = [] {
        std::array<std::uint8_t, 256> single{};
        single.fill(0xFF);
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint8_t i = 0; i < 64; ++i) {
            single[static_cast<unsigned char>(alphabet[i])] = i;
        }
        std::vector<std::uint16_t> values(0x10000, invalidPair);
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                if (single[first] != 0xFF && single[second] != 0xFF) {
                    values[first | second << 8] =
                        static_cast<std::uint16_t>(single[first] << 6 | single[second]);
                }
            }
        }
        return values;
    }();
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    // Each group is stored as four bytes, the fourth overwritten by the next group: one byte
    // of room past the end.
    const std::size_t size = text.size() / 4 * 3;
    out.resize(size + 1);
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = in + text.size();
    auto *to = reinterpret_cast<unsigned char *>(&out[0]);
    const std::uint16_t *table = pairs.data();
    std::uint32_t invalid = 0;
    for (; in != end; in += 4, to += 3) {
        std::uint32_t word = 0;
        std::memcpy(&word, in, 4);
        const std::uint32_t high = table[word & 0xFFFF];
        const std::uint32_t low = table[word >> 16];
        invalid |= high | low;
        const std::uint32_t group = __builtin_bswap32((high << 12 | low) << 8);
        std::memcpy(to, &group, 4);
    }
    out.resize(size);
    invalid &= invalidPair;
    return invalid == 0;
}

std::string StreamingBase64::feed(const char *data, std::size_t size)
{
    pending_.append(data, size);
    const std::size_t whole = pending_.size() / 4 * 4;
    std::string decoded = base64::decode(boost::string_view(pending_.data(), whole));
    pending_.erase(0, whole);
    return decoded;
}

std::string StreamingBase64::finish()
{
    std::string decoded = base64::decode(pending_);
    pending_.clear();
    return decoded;
}

} // namespace orvalen::plugin::detail
