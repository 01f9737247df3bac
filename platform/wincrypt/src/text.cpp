#include "text.h"

#include "api_error.h"

#include <boost/locale/conversion.hpp>
#include <boost/locale/encoding.hpp>
#include <boost/locale/generator.hpp>

namespace orvalen::plugin::wincrypt::standin {

namespace {

const char *const codePage = "windows-1251";

const std::locale &utf8Locale()
{
    static const std::locale locale = boost::locale::generator{}("C.UTF-8");
    return locale;
}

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
    return boost::locale::fold_case(text, utf8Locale());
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
