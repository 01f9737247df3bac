#pragma once

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <string>

namespace orvalen::plugin::log_field {

/// The most bytes of one text from outside (a request id, a method name, a path) that a log
/// line shows.
inline constexpr std::size_t fieldLimit = 4096;

/// The most bytes of one log message as the log sinks write it, debug contents included.
inline constexpr std::size_t lineLimit = 65536;

/// `text` made safe for one log line: every control character (C0, DEL and the C1 controls
/// U+0080..U+009F) is written as an escape ("\n", "\r", "\t", "\x1b", "\u0085"), so a line
/// break in it never starts a new line; a text longer than `limit` bytes is cut after at most
/// `limit` bytes, never inside a UTF-8 sequence, and "…(<n> bytes)" names the bytes left out.
std::string loggable(boost::string_view text, std::size_t limit = fieldLimit);

/// `loggable` in double quotes, with every `"` and every `escape` character of the text
/// preceded by `escape` (a backslash, or the ampersand of Boost's quoted paths); the cut and
/// its note come after the escapes.
std::string quoted(boost::string_view text, char escape = '\\', std::size_t limit = fieldLimit);

} // namespace orvalen::plugin::log_field
