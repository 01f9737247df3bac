#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include <string>
#include <string_view>

namespace orvalen::plugin::xml {

// Wide strings here hold UTF-32 while Xerces works in UTF-16 (`XMLCh`): every crossing of
// that boundary goes through these conversions. Ill-formed input is skipped.

/// UTF-32 text as Xerces characters; `.c_str()` gives the null-terminated form.
std::u16string toXml(std::wstring_view text);

/// Xerces characters (null-terminated, or null for none) as UTF-32 text; null gives "".
std::wstring fromXml(const XMLCh *text);

/// `length` Xerces characters as UTF-32 text.
std::wstring fromXml(const XMLCh *text, std::size_t length);

/// Xerces characters as UTF-8 text.
std::string xmlToUtf8(const XMLCh *text);

/// The text without XML white space (space, tab, CR, LF), as base64 element content is
/// read: signers may break and indent it freely.
template <class Char>
std::basic_string<Char> withoutXmlSpace(std::basic_string_view<Char> text)
{
    std::basic_string<Char> result;
    result.reserve(text.size());
    for (const Char c : text) {
        if (c != Char(' ') && c != Char('\t') && c != Char('\r') && c != Char('\n')) {
            result += c;
        }
    }
    return result;
}

} // namespace orvalen::plugin::xml
