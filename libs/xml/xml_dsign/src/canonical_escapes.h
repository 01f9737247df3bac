#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include <array>
#include <cstddef>

namespace orvalen::plugin::xml::internal {

/// What each ASCII character becomes when written; null: the character itself.
using AsciiEscapes = std::array<const char *, 128>;

/// The escapes of canonical XML in text: & < > and CR.
const AsciiEscapes &textEscapes() noexcept;
/// The escapes of canonical XML in attribute values: & < " and TAB, LF, CR.
const AsciiEscapes &attributeEscapes() noexcept;

/// The longest form one UTF-16 code unit takes once written: an escape such as "&quot;".
constexpr std::size_t kMostBytesPerUnit = 6;

/// Writes the UTF-8 form of `length` units of `text` from `to` on, each ASCII character
/// replaced by its escape in `escapes` (none when null); a surrogate without its pair is
/// written as it stands. `to` has room for `length * kMostBytesPerUnit` bytes. Returns the
/// end of what was written.
char *writeEscapedUtf8(char *to,
                       const XMLCh *text,
                       std::size_t length,
                       const AsciiEscapes *escapes) noexcept;

} // namespace orvalen::plugin::xml::internal
