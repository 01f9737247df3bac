#pragma once

#include "shared/file_info.h"

#include <map>
#include <set>
#include <string>

namespace orvalen::plugin::crypto::format::detail {

// Request texts end at their first NUL: a page's C-string reader stops there too.
void cutAtNul(std::string &text);
void cutAtNul(FileInfo &document);
void cutAtNul(std::set<std::string> &texts);
void cutAtNul(std::map<std::string, std::string> &texts);

/// After a read, cuts every given field at its first NUL.
template <class Io, class... T>
void cutAfterReading(Io &, T &...fields)
{
    if constexpr (Io::reading) {
        (cutAtNul(fields), ...);
    }
}

} // namespace orvalen::plugin::crypto::format::detail
