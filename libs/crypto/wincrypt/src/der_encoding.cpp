/*
 * Writes a small set of ASN.1 types as DER by hand, with no call to CryptoAPI. Each public
 * function builds the content octets of its type and passes them to element(), which puts the tag
 * and the length in front. The results are plain byte strings, so the output of one call can serve
 * as a part of derSequence.
 */
#include "crypto/wincrypt/der_encoding.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <stdexcept>

namespace orvalen::plugin::wincrypt {

namespace {

// Lengths below 128 take one octet. Longer ones take an octet with the high bit set that counts
// the length octets after it, so 200 gives 81 C8 and 300 gives 82 01 2C.
std::string lengthOctets(std::size_t length)
{
    if (length < 0x80) {
        return std::string(1, static_cast<char>(length));
    }
    std::string octets;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        octets.insert(octets.begin(), static_cast<char>(rest & 0xFF));
    }
    return static_cast<char>(0x80 | octets.size()) + octets;
}

std::string element(unsigned char tag, const std::string &content)
{
    std::string out(1, static_cast<char>(tag));
    out += lengthOctets(content.size());
    out += content;
    return out;
}

/// One subidentifier in base 128, most significant group first.
void appendSubidentifier(std::string &out, std::uint64_t value)
{
    // The last group has its high bit clear, which marks the end, and the groups before it have it
    // set. For example, 840 is 6 * 128 + 72 and gives 86 48.
    std::string groups(1, static_cast<char>(value & 0x7F));
    for (value >>= 7; value != 0; value >>= 7) {
        groups.insert(groups.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    }
    out += groups;
}

/// A piece read as std::stoi reads it, failing with the standard library's usual texts
/// whatever the library in use writes.
int readArc(const std::string &piece)
{
    try {
        return std::stoi(piece);
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range &) {
        throw std::out_of_range("stoi argument out of range");
    }
}

} // namespace

std::string derSequence(const std::vector<std::string> &parts)
{
    std::size_t size = 0;
    for (const auto &part : parts) {
        size += part.size();
    }
    std::string content;
    content.reserve(size);
    for (const auto &part : parts) {
        content += part;
    }
    return element(0x30, content);
}

std::string derInteger(std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    std::string content;
    for (int shift = 24; shift >= 0; shift -= 8) {
        content.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    // DER wants the shortest form, so a leading 00 or FF goes as long as the next octet still
    // shows the same sign. 128 keeps one zero and becomes 02 02 00 80, while -1 shrinks to 02 01
    // FF.
    while (content.size() > 1) {
        const auto first = static_cast<unsigned char>(content[0]);
        const auto second = static_cast<unsigned char>(content[1]);
        if ((first == 0x00 && (second & 0x80) == 0) || (first == 0xFF && (second & 0x80) != 0)) {
            content.erase(0, 1);
        } else {
            break;
        }
    }
    return element(0x02, content);
}

// Every input byte becomes a two-byte unit with a zero high byte, so "A" gives 1E 02 00 41.
std::string derBmpString(const char *bytes, std::size_t count)
{
    std::string content;
    content.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        content.push_back('\0');
        content.push_back(bytes[i]);
    }
    return element(0x1E, content);
}

// A piece that is empty or does not start with a number throws through readArc. A single arc has
// no encoding and leaves the content empty, giving 06 00.
std::string derOid(const std::string &oid)
{
    std::vector<std::string> pieces;
    boost::split(pieces, oid, boost::is_any_of("."));
    std::vector<std::uint32_t> arcs;
    for (const auto &piece : pieces) {
        arcs.push_back(static_cast<std::uint32_t>(readArc(piece)));
    }
    std::string content;
    if (arcs.size() >= 2) {
        // The first two arcs share one subidentifier, computed in 64 bits so that the
        // multiplication cannot wrap. For 1.2.643 that is 42, and the content is 2A 85 03.
        appendSubidentifier(content, std::uint64_t{arcs[0]} * 40 + arcs[1]);
        for (std::size_t i = 2; i < arcs.size(); ++i) {
            appendSubidentifier(content, arcs[i]);
        }
    }
    return element(0x06, content);
}

// The leading zero octet says that no bits of the last byte are unused.
std::string derBitString(const std::string &bytes)
{
    return element(0x03, std::string(1, '\0') + bytes);
}

} // namespace orvalen::plugin::wincrypt
