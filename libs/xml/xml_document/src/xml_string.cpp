/*
 * Converts between wide strings and the UTF-16 of Xerces, and from UTF-16 to UTF-8. Null input
 * gives an empty string; Boost.Locale by default skips ill-formed sequences.
 */
#include "xml/xml_document/xml_string.h"

#include <boost/locale/encoding_utf.hpp>

namespace orvalen::plugin::xml {

namespace conv = boost::locale::conv;

std::u16string toXml(std::wstring_view text)
{
    return conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size());
}

std::wstring fromXml(const XMLCh *text)
{
    return text ? fromXml(text, std::char_traits<char16_t>::length(text)) : std::wstring();
}

// An explicit length lets the text contain null characters.
std::wstring fromXml(const XMLCh *text, std::size_t length)
{
    return text ? conv::utf_to_utf<wchar_t>(text, text + length) : std::wstring();
}

std::string xmlToUtf8(const XMLCh *text)
{
    return text ? conv::utf_to_utf<char>(text, text + std::char_traits<char16_t>::length(text))
                : std::string();
}

} // namespace orvalen::plugin::xml
