/*
 * Converts and takes apart short texts and byte strings, and draws random bytes from the kernel.
 * The functions keep no state of their own, though blanks and letter case follow the global C++
 * locale at the time of the call. Parsing goes in layers: `splitKeyValues` cuts the text with
 * `split`, then cuts each piece with `splitKeyValue`. Malformed input is not reported there; it
 * shows up as empty strings or left-out pairs.
 */
#include "shared/text_tools.h"

#include <cerrno>
#include <locale>
#include <stdexcept>
#include <system_error>

#include <sys/random.h>

namespace orvalen::plugin {

std::string toHex(boost::string_view bytes, boost::string_view separator, bool reverse)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes.empty()) {
        return text;
    }
    text.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text.append(separator.data(), separator.size());
        }
        // Unsigned, because a negative `char` would give a negative index into `digits`. With
        // `reverse` and the separator ":", the bytes 01 AB become "AB:01".
        const auto byte =
            static_cast<unsigned char>(reverse ? bytes[bytes.size() - 1 - i] : bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string swapNibbles(boost::string_view bytes)
{
    std::string result(bytes.data(), bytes.size());
    for (char &c : result) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x1F becomes 0xF1: the shift works on an `int` and gives 0x1F0, and the cast drops the
        // bits above the byte.
        c = static_cast<char>(static_cast<unsigned char>((byte << 4) | (byte >> 4)));
    }
    return result;
}

// Empty pieces are kept and only leading blanks are cut: "a , b," with the separator "," gives "a
// ", "b" and "". An empty text gives no pieces at all.
std::vector<std::string> split(boost::string_view text, boost::string_view separators)
{
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    const auto &ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(separators, start);
        boost::string_view piece = text.substr(
            start, end == boost::string_view::npos ? boost::string_view::npos : end - start);
        std::size_t blank = 0;
        while (blank < piece.size() && ctype.is(std::ctype_base::space, piece[blank])) {
            ++blank;
        }
        piece.remove_prefix(blank);
        pieces.emplace_back(piece.data(), piece.size());
        if (end == boost::string_view::npos) {
            break;
        }
        // After a closing separator `start` equals the text's size, which `substr` still accepts;
        // that yields the last, empty piece.
        start = end + 1;
    }
    return pieces;
}

std::pair<std::string, std::string> splitKeyValue(boost::string_view piece,
                                                  boost::string_view separators)
{
    // Only the first separator counts: "a=b=c" gives "a" and "b=c". Without one the whole piece is
    // the key and the value is empty.
    const std::size_t at =
        separators.empty() ? boost::string_view::npos : piece.find_first_of(separators);
    if (at == boost::string_view::npos) {
        return {std::string(piece), std::string()};
    }
    return {std::string(piece.substr(0, at)), std::string(piece.substr(at + 1))};
}

std::vector<std::pair<std::string, std::string>>
splitKeyValues(boost::string_view text,
               boost::string_view pieceSeparators,
               boost::string_view keyValueSeparators)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &piece : split(text, pieceSeparators)) {
        auto pair = splitKeyValue(piece, keyValueSeparators);
        // Pieces without a key are left out: "a=1;;=2;b" gives ("a", "1") and ("b", ""). Repeated
        // keys all stay, in their order.
        if (!pair.first.empty()) {
            pairs.push_back(std::move(pair));
        }
    }
    return pairs;
}

// The order of the arguments does not matter, since the shorter text is looked for in the longer
// one. An empty text is found in everything.
bool containsIgnoreCase(std::wstring_view a, std::wstring_view b)
{
    const std::wstring_view longer = a.size() >= b.size() ? a : b;
    const std::wstring_view shorter = a.size() >= b.size() ? b : a;
    if (shorter.empty()) {
        return true;
    }
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    std::wstring upperLonger(longer);
    std::wstring upperShorter(shorter);
    ctype.toupper(upperLonger.data(), upperLonger.data() + upperLonger.size());
    ctype.toupper(upperShorter.data(), upperShorter.data() + upperShorter.size());
    return upperLonger.find(upperShorter) != std::wstring::npos;
}

bool toBool(boost::string_view text)
{
    // Other spellings, "True" or "yes" for example, count as false.
    return text == "true" || text == "TRUE" || text == "1";
}

std::string boolToString(bool value)
{
    return value ? "true" : "false";
}

bool optionAsBool(const std::map<std::string, std::string> &options, const std::string &key)
{
    const auto found = options.find(key);
    return found != options.end() && toBool(found->second);
}

std::string randomString(std::size_t n)
{
    std::string bytes(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        // The kernel may give fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from `done` until `n` bytes are there. The result may contain NUL bytes.
        const ssize_t got = ::getrandom(bytes.data() + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace orvalen::plugin
