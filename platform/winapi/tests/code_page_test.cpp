/*
 * Compares the conversions between UTF-8 and code page 1251 with iconv for each byte from 1 to
 * 255, then checks whole texts against a table. The functions under test write into a buffer of
 * the caller and return the length, so the wrappers here allocate for the longest result and cut
 * it afterwards. What cannot be converted is expected to be dropped, with the text around it kept.
 */
#include "winapi/code_page.h"

#include <gtest/gtest.h>

#include <string>

#include <iconv.h>

using namespace orvalen::plugin::winapi;

namespace {

/// The system's own conversion, for comparison; empty when it refuses the text.
std::string iconvert(const char *to, const char *from, const std::string &text)
{
    const iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return {};
    }
    std::string out(4 * text.size() + 4, '\0');
    char *in = const_cast<char *>(text.data());
    std::size_t inLeft = text.size();
    char *outPosition = out.data();
    std::size_t outLeft = out.size();
    // iconv moves the pointers and lowers the counts as it goes, so outLeft ends as the unused
    // part of `out`.
    const std::size_t done = iconv(converter, &in, &inLeft, &outPosition, &outLeft);
    iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) {
        return {};
    }
    out.resize(out.size() - outLeft);
    return out;
}

std::string toCp1251(const std::string &utf8)
{
    // A character takes at least one byte in UTF-8 and one in the code page, so the result is
    // never longer than the input.
    std::string out(utf8.size(), '\0');
    out.resize(utf8ToCp1251(utf8, out.data()));
    return out;
}

std::string toUtf8(const std::string &cp1251)
{
    // One byte can become three: 0x97, the em dash, is E2 80 94 in UTF-8.
    std::string out(3 * cp1251.size(), '\0');
    out.resize(cp1251ToUtf8(cp1251, out.data()));
    return out;
}

} // namespace

TEST(CodePage1251, EveryByteMatchesTheSystemsConversionBothWays)
{
    for (int byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string single(1, static_cast<char>(byte));
        const std::string expected = iconvert("UTF-8", "CP1251", single);
        if (expected.empty()) {
            // The one byte without a character is skipped.
            EXPECT_EQ(toUtf8(single), "");
            continue;
        }
        EXPECT_EQ(toUtf8(single), expected);
        EXPECT_EQ(toCp1251(expected), single);
    }
}

TEST(CodePage1251, TextsAndWhatCannotBeConverted)
{
    // The literals are split before "b" because a hex escape takes in every hex digit that
    // follows, and "b" is one.
    const struct
    {
        const char *name;
        std::string utf8;
        std::string cp1251;
    } cases[] = {
        {"Latin", "Parol-42", "Parol-42"},
        {"Cyrillic",
         "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xD0\x81\xD1\x91",
         "\xCF\xE0\xF0\xEE\xEB\xFC \xA8\xB8"},
        {"a character the code page lacks",
         "a\xE2\x82\xBD"
         "b",
         "ab"},
        {"beyond the basic plane",
         "a\xF0\x9F\x94\x91"
         "b",
         "ab"},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "ab"},
        {"a cut sequence at the end", "ab\xD0", "ab"},
        {"an overlong form",
         "a\xC0\xAF"
         "b",
         "ab"},
        {"a surrogate",
         "a\xED\xA0\x80"
         "b",
         "ab"},
        {"empty", "", ""},
    };

    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(toCp1251(entry.utf8), entry.cp1251);
    }
}
