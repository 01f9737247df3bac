#pragma once

#include "shared/export.h"

#include <cstddef>
#include <string>
#include <string_view>

/// How the JSON writer writes a string value: '"', '\\' and the control characters below 0x20
/// are escaped (\b, \t, \n, \f and \r by their short forms, the others as \u00XX with capital
/// hex digits); every other byte, multi-byte UTF-8 included, is written as it is.
namespace orvalen::plugin::json {

/// The size of byte `c` in the written text: 1, 2 for a short escape, 6 for a \u00XX one.
constexpr std::size_t escapedSize(unsigned char c)
{
    switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        return 2;
    default:
        return c < 0x20 ? 6 : 1;
    }
}

/// The offset of the first byte at or after `from` that is escaped; `text.size()` when none
/// is. Sixteen bytes (with SSE2, else eight) are looked at in one step.
PLUGIN_EXPORT std::size_t nextEscaped(std::string_view text, std::size_t from);

/// The size of `text` as a written string value, without its quotes.
PLUGIN_EXPORT std::size_t escapedLength(std::string_view text);

/// Appends `text` as it is written inside a string value's quotes: the runs between escaped
/// bytes are copied whole.
PLUGIN_EXPORT void appendEscaped(std::string &out, std::string_view text);

/// Appends `text` as a written string value, in its quotes.
PLUGIN_EXPORT void appendString(std::string &out, std::string_view text);

} // namespace orvalen::plugin::json
