#pragma once

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orvalen::plugin::cryptoki {

/// A fixed-size text field of a token (label, model, serial) as UTF-8: trailing blanks and
/// NULs removed, inner ones kept; bytes that are not valid UTF-8 are read as Windows-1251.
std::string tokenText(const unsigned char *field, std::size_t size);

/// The name shown for a key container id (`CKA_ID` bytes): the bytes themselves when they
/// are valid UTF-8 without NULs, else their upper-case hex.
std::string containerName(boost::string_view id);

/// The `CKA_ID` values a shown container name may stand for: the name's own bytes and, when
/// it is upper-case hex of an even length, the bytes it spells.
std::vector<std::string> containerIds(boost::string_view name);

} // namespace orvalen::plugin::cryptoki
