/*
 * Turns raw token bytes into UTF-8 text and container names back into the ids they may stand for.
 * containerName shows an id as it is when it is UTF-8 and as hexadecimal otherwise; containerIds
 * goes the other way and returns candidates, since a name that looks like hexadecimal may also be
 * a literal id.
 */
#include "crypto/cryptoki/token_texts.h"

#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <algorithm>

namespace orvalen::plugin::cryptoki {

namespace {

bool isUtf8(boost::string_view bytes)
{
    const int encoding =
        detectEncoding(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return (encoding == Ascii || encoding == Utf8) && bytes.find('\0') == boost::string_view::npos;
}

// Lower-case digits give -1, so "ca" is not taken for hexadecimal.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string tokenText(const unsigned char *field, std::size_t size)
{
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0')) {
        --size;
    }
    const boost::string_view bytes(reinterpret_cast<const char *>(field), size);
    return isUtf8(bytes) ? std::string(bytes) : cp1251ToUtf8(bytes);
}

std::string containerName(boost::string_view id)
{
    return isUtf8(id) ? std::string(id) : toHex(id);
}

std::vector<std::string> containerIds(boost::string_view name)
{
    std::vector<std::string> ids{std::string(name)};
    if (name.empty() || name.size() % 2 != 0
        || !std::all_of(name.begin(), name.end(), [](char c) { return hexValue(c) >= 0; })) {
        return ids;
    }
    std::string bytes;
    for (std::size_t i = 0; i < name.size(); i += 2) {
        bytes.push_back(static_cast<char>(hexValue(name[i]) * 16 + hexValue(name[i + 1])));
    }
    // "4142" decodes to "AB", which containerName would have shown as text, so only the literal
    // name is kept.
    if (!isUtf8(bytes)) {
        ids.push_back(std::move(bytes));
    }
    return ids;
}

} // namespace orvalen::plugin::cryptoki
