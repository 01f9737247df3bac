#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace orvalen::plugin::detail {

/// A chunk number or count as the extension writes it: decimal digits without a leading zero
/// ("0" alone aside), at most nine of them, so that each number has exactly one spelling and
/// one chunk file name.
bool isPlainNumber(const std::string &text);

/// Whether a text may be used as one file name inside a catalog: not empty, not "." or "..",
/// no separator, drive colon or NUL, within the file system's name length.
bool isPlainName(const std::string &name);

/// The number at the start of a chunk file's name; 0 when it has none.
unsigned long chunkNumber(const std::string &name);

/// The document a chunk file belongs to: its extension without the dot ("data" for the
/// request's own text), or empty.
std::string groupKey(const boost::filesystem::path &file);

} // namespace orvalen::plugin::detail
