#pragma once

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalen::plugin {

/// Every byte as two upper-case hex digits, in order or from the last byte when `reverse`,
/// with `separator` between bytes.
std::string
toHex(boost::string_view bytes, boost::string_view separator = {}, bool reverse = false);

/// Exchanges the high and low four bits of every byte.
std::string swapNibbles(boost::string_view bytes);

/// Cuts at every separator character, keeping empty pieces; leading white space of each
/// piece is removed, trailing white space stays. An empty text gives no pieces.
std::vector<std::string> split(boost::string_view text, boost::string_view separators);

/// Splits at the first separator character into key and value; neither is trimmed.
std::pair<std::string, std::string> splitKeyValue(boost::string_view piece,
                                                  boost::string_view separators);

/// `split`, then `splitKeyValue` on each piece; pairs with an empty key are dropped.
std::vector<std::pair<std::string, std::string>>
splitKeyValues(boost::string_view text,
               boost::string_view pieceSeparators,
               boost::string_view keyValueSeparators);

/// Whether the shorter text occurs in the longer, ignoring case under the global locale.
bool containsIgnoreCase(std::wstring_view a, std::wstring_view b);

/// True exactly for "true", "TRUE" and "1".
bool toBool(boost::string_view text);

std::string boolToString(bool value);

/// An option's text read with `toBool`; false when the key is absent.
bool optionAsBool(const std::map<std::string, std::string> &options, const std::string &key);

/// `n` bytes from the system's cryptographically secure generator.
std::string randomString(std::size_t n);

} // namespace orvalen::plugin
