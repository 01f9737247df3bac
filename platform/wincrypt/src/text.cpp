#include "text.h"

#include "api_error.h"

#include <boost/locale/encoding.hpp>

#include <algorithm>

#include <unicode/unistr.h>

namespace orvalen::plugin::wincrypt::standin {

namespace {

const char *const codePage = "windows-1251";

} // namespace

std::string cp1251ToUtf8(const std::string &text)
{
    return boost::locale::conv::to_utf<char>(text, codePage, boost::locale::conv::skip);
}

std::string utf8ToCp1251(const std::string &text, unsigned code)
{
    try {
        return boost::locale::conv::from_utf<char>(text, codePage, boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error &) {
        fail(code);
    }
}

std::string utf8ToCp1251Lossy(const std::string &text)
{
    return boost::locale::conv::from_utf<char>(text, codePage, boost::locale::conv::skip);
}

std::string wideToUtf8(const std::wstring &text)
{
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

std::wstring utf8ToWide(const std::string &text)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}

std::string foldCase(const std::string &text)
{
    // ICU's full case folding, without a locale: names are folded at every start (the
    // provider list), and building a Boost.Locale locale for it costs more than the rest of
    // the start-up's CryptoAPI work. ASCII, the common case, folds to its lower case.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string folded = text;
        for (char &c : folded) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return folded;
    }
    std::string folded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(folded);
    return folded;
}

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        result.push_back(digits[byte >> 4]);
        result.push_back(digits[byte & 0x0F]);
    }
    return result;
}

} // namespace orvalen::plugin::wincrypt::standin
