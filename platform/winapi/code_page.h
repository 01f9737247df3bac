#pragma once

#include <cstddef>
#include <string_view>

namespace orvalen::plugin::winapi {

/// Conversions between UTF-8 and the Cyrillic ANSI code page 1251 that write into the
/// caller's buffer and nowhere else (no allocation, no buffer of their own), for secrets.
/// Characters that the other side cannot hold, and malformed UTF-8, are skipped.

/// Writes the code-page form of `utf8` to `out`, which holds at least `utf8.size()` bytes;
/// returns the number of bytes written.
std::size_t utf8ToCp1251(std::string_view utf8, char *out) noexcept;

/// Writes the UTF-8 form of `cp1251` to `out`, which holds at least `3 * cp1251.size()`
/// bytes; returns the number of bytes written.
std::size_t cp1251ToUtf8(std::string_view cp1251, char *out) noexcept;

} // namespace orvalen::plugin::winapi
