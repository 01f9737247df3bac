/*
 * Folds case and decodes texts so that names from different sources can be compared as wide
 * strings.
 */
#include "crypto/crypto_core/case_folding.h"

#include "shared/encoding.h"

#include <locale>

namespace orvalen::plugin::crypto::detail {

std::wstring lowerCase(std::wstring text)
{
    const std::locale locale;
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    // Characters are mapped one to one in place, so the length stays the same; which letters
    // beyond ASCII change depends on the global locale. An empty text gives an empty range.
    ctype.tolower(&text[0], &text[0] + text.size());
    return text;
}

std::wstring upperCase(std::wstring text)
{
    const std::locale locale;
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    ctype.toupper(&text[0], &text[0] + text.size());
    return text;
}

std::wstring lowerCp1251(const std::string &text)
{
    return lowerCase(cp1251ToWide(text));
}

std::wstring lowerUtf8(const std::string &text)
{
    return lowerCase(utf8ToWide(text));
}

std::wstring decodeName(const std::string &text)
{
    const int encoding =
        detectEncoding(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return encoding == Utf8 ? utf8ToWide(text) : cp1251ToWide(text);
}

bool containsEither(const std::wstring &a, const std::wstring &b)
{
    // Only the longer text can contain the shorter. An empty text is contained in any other, so
    // callers rule it out first where that matters.
    return a.size() >= b.size() ? a.find(b) != std::wstring::npos : b.find(a) != std::wstring::npos;
}

} // namespace orvalen::plugin::crypto::detail
