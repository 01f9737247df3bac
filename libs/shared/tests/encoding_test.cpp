/*
 * Pins down the text helpers of the plugin: guessing the encoding of raw bytes, converting between
 * UTF-8, Windows-1251 and wide strings, checking and mending UTF-8, and splitting, comparing and
 * formatting short strings. Most tests are tables of an input and its exact result, so a changed
 * edge case shows up as one failing row. The tests share just a few constants and keep no state
 * between them. The Cyrillic case-folding test also depends on the global locale set before the
 * tests run.
 */
#include "shared/encoding.h"

#include "shared/text_tools.h"

#include <gtest/gtest.h>

#include <array>
#include <locale>
#include <set>
#include <string>

using namespace orvalen::plugin;

namespace {

// Passes the size along with the pointer, so NUL bytes inside a row reach the detector instead of
// ending the text.
int detect(const std::string &bytes)
{
    return detectEncoding(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

const std::string kPrivetUtf8 = "Привет";
// One byte per letter, six in all, where the UTF-8 form above takes twelve.
const std::string kPrivetCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

} // namespace

TEST(DetectEncoding, Table)
{
    using namespace std::string_literals;

    // The s suffix on the rows keeps embedded NULs, which a plain literal turned into a string
    // would lose. A lead byte cut off at the end does not count against the text: "abc\xD0" stays
    // Ascii and "\xD0\x9F\xD1" stays Utf8. An overlong pair such as C0 80 is no UTF-8 and falls to
    // EightBit.
    const struct
    {
        std::string bytes;
        int expected;
    } rows[] = {
        {""s, Ascii},
        {"abc"s, Ascii},
        {kPrivetUtf8, Utf8},
        {kPrivetCp1251, EightBit},
        {"abc\xD0"s, Ascii},
        {"\xD0\x9F\xD1"s, Utf8},
        {"a\0b\0\r\0\n\0"s, Utf16Le},
        {"\0a\0b\0\r\0\n"s, Utf16Be},
        {"a\0b\0c\0"s, Utf16Le},
        {"\0a\0b\0c"s, Utf16Be},
        {"\1\0\0\0"s, Binary},
        {"\xC0\x80"s, EightBit},
        {"\xF5\x80\x80\x80"s, EightBit},
        // Both kinds of line end: decided by the NUL statistics, here neither side wins.
        {"\r\0\0\n"s, Binary},
        {"a"s + "\0"s, Utf16Le},
    };

    for (const auto &row : rows) {
        EXPECT_EQ(detect(row.bytes), row.expected) << testing::PrintToString(row.bytes);
    }
}

TEST(Cp1251, RoundTripAndDroppedCharacters)
{
    EXPECT_EQ(utf8ToCp1251(kPrivetUtf8), kPrivetCp1251);
    EXPECT_EQ(cp1251ToUtf8(kPrivetCp1251), kPrivetUtf8);
    EXPECT_EQ(cp1251ToWide(kPrivetCp1251), L"Привет");
    EXPECT_EQ(wideToCp1251(L"Привет"), kPrivetCp1251);
    // A character with no Windows-1251 form is skipped, the rest is kept.
    EXPECT_EQ(utf8ToCp1251("a中b"), "ab");
    // The numero sign exists in Windows-1251 as B9, so it survives while the Chinese character
    // after it is dropped.
    EXPECT_EQ(wideToCp1251(L"№中"), "\xB9");
}

TEST(Utf, WideConversionsDropIllFormedInput)
{
    EXPECT_EQ(utf8ToWide("Ёж"), L"Ёж");
    EXPECT_EQ(wideToUtf8(L"Ёж"), "Ёж");
    // The literal is split because b is a hex digit: written together, the escape would swallow
    // it.
    EXPECT_EQ(utf8ToWide("a\xFF"
                         "b"),
              L"ab");
    // The explicit length of 3 carries the NUL into both strings; conversion must not stop there.
    EXPECT_EQ(utf8ToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(ToHex, Table)
{
    EXPECT_EQ(toHex("\x0A\xFF", ":", false), "0A:FF");
    // The flag reverses the order of the bytes, not of the digits within a byte: 0A FF becomes
    // FF:0A.
    EXPECT_EQ(toHex("\x0A\xFF", ":", true), "FF:0A");
    EXPECT_EQ(toHex("", ":", false), "");
    EXPECT_EQ(toHex(std::string("\x00\x01", 2), "", false), "0001");
    EXPECT_EQ(toHex("\xAB\xCD\xEF", " - ", true), "EF - CD - AB");
}

TEST(SwapNibbles, ZeroByteDoesNotStopIt)
{
    // Each byte has its two hex digits exchanged, 12 to 21 and 34 to 43, and 00 maps to itself in
    // the middle.
    EXPECT_EQ(swapNibbles(std::string("\x12\x00\x34", 3)), std::string("\x21\x00\x43", 3));
    EXPECT_EQ(swapNibbles("\x1F"), "\xF1");
}

TEST(Split, Table)
{
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split("a;;b", ";"), (Pieces{"a", "", "b"}));
    // Blanks are dropped at the start of a piece but kept at its end, hence "b " with its trailing
    // space.
    EXPECT_EQ(split(" a; b ", ";"), (Pieces{"a", "b "}));
    // Empty input gives no pieces at all, while a lone separator gives two empty ones.
    EXPECT_EQ(split("", ";"), Pieces{});
    EXPECT_EQ(split(";", ";"), (Pieces{"", ""}));
    // The second argument is a set of separator characters, not one separator string.
    EXPECT_EQ(split("a,b;c", ",;"), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split("abc", ""), (Pieces{"abc"}));
}

TEST(SplitKeyValue, Table)
{
    using Pair = std::pair<std::string, std::string>;
    // Only the first separator divides, so the value may itself contain "=".
    EXPECT_EQ(splitKeyValue("key=val=x", "="), (Pair{"key", "val=x"}));
    EXPECT_EQ(splitKeyValue("=v", "="), (Pair{"", "v"}));
    EXPECT_EQ(splitKeyValue("novalue", "="), (Pair{"novalue", ""}));
    EXPECT_EQ(splitKeyValue("", "="), (Pair{"", ""}));
    EXPECT_EQ(splitKeyValue("a=b", ""), (Pair{"a=b", ""}));
    // Unlike split, this keeps the blanks on both sides.
    EXPECT_EQ(splitKeyValue(" k = v ", "="), (Pair{" k ", " v "}));
}

TEST(SplitKeyValues, DropsPiecesWithoutKey)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The blank before O goes because split drops leading blanks. "=x" and the empty piece have no
    // key and vanish, while L has a key and stays with an empty value.
    EXPECT_EQ(splitKeyValues("CN=Иван; O=Org;=x;;L", ";", "="),
              (Pairs{{"CN", "Иван"}, {"O", "Org"}, {"L", ""}}));
}

TEST(ContainsIgnoreCase, Table)
{
    EXPECT_TRUE(containsIgnoreCase(L"Token ECP 2.0", L"token"));
    EXPECT_TRUE(containsIgnoreCase(L"xABy", L"ab"));
    // The test works both ways: it is enough that either string contains the other.
    EXPECT_TRUE(containsIgnoreCase(L"ab", L"xABy"));
    EXPECT_FALSE(containsIgnoreCase(L"abc", L"xb"));
    EXPECT_TRUE(containsIgnoreCase(L"", L"anything"));
    EXPECT_TRUE(containsIgnoreCase(L"anything", L""));
    EXPECT_FALSE(containsIgnoreCase(L"abc", L"abd"));
}

// Cyrillic folds only under a UTF-8 global locale; under "C" this row fails, so it proves
// that the test main (like the host's main) set the locale up.
TEST(ContainsIgnoreCase, FoldsCyrillicUnderTheGlobalLocale)
{
    EXPECT_TRUE(containsIgnoreCase(L"КриптоПро CSP", L"криптопро"));
    EXPECT_TRUE(containsIgnoreCase(L"ёлка", L"ЁЛ"));
}

TEST(Bool, Table)
{
    for (const char *yes : {"true", "TRUE", "1"}) {
        EXPECT_TRUE(toBool(yes)) << yes;
    }
    // Just "true", "TRUE" and "1" count as yes; mixed case or a stray blank makes the value false.
    for (const char *no : {"True", " true", "yes", "", "0", "false", "1 "}) {
        EXPECT_FALSE(toBool(no)) << no;
    }
    EXPECT_EQ(boolToString(true), "true");
    EXPECT_EQ(boolToString(false), "false");
    const std::map<std::string, std::string> options{{"container", "1"}, {"provider", "True"}};
    EXPECT_TRUE(optionAsBool(options, "container"));
    EXPECT_FALSE(optionAsBool(options, "provider"));
    // A key that is absent from the map reads as false rather than failing.
    EXPECT_FALSE(optionAsBool(options, "no_certificates"));
}

TEST(RandomString, LengthAndRange)
{
    EXPECT_TRUE(randomString(0).empty());
    EXPECT_EQ(randomString(8).size(), 8u);
    // Counts distinct byte values as unsigned, so reaching 256 means that zero and the bytes above
    // 7F occur too.
    std::set<unsigned char> seen;
    for (int i = 0; i < 64; ++i) {
        for (const char c : randomString(256)) {
            seen.insert(static_cast<unsigned char>(c));
        }
    }
    // 16384 uniform draws miss a given value with probability ~1e-28.
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_NE(randomString(16), randomString(16));
}

TEST(WellFormedUtf8, Table)
{
    const struct
    {
        std::string text;
        bool wellFormed;
    } cases[] = {
        {"", true},
        {"Rutoken ECP", true},
        {"Рутокен ЭЦП 2.0", true},
        {"中\xF0\x9F\x94\x91", true},
        {std::string("a\0b", 3), true},
        {"\xCF\xEE\xE4\xEF\xE8\xF1\xFC", false}, // Windows-1251 text
        {"a\xFF", false},
        {"\xD0", false},             // a sequence cut short
        {"\x80", false},             // a continuation byte alone
        {"\xC0\xAF", false},         // an overlong "/"
        {"\xE0\x80\xAF", false},     // an overlong "/" in three bytes
        {"\xED\xB3\xBF", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
    };

    for (const auto &each : cases) {
        // The text is shown in hex on failure, since many rows are not printable.
        EXPECT_EQ(isWellFormedUtf8(each.text), each.wellFormed) << toHex(each.text);
    }
}

// Each ill-formed sequence becomes one U+FFFD for its longest part that could begin a
// sequence; well-formed text is left as it is.
TEST(MakeWellFormedUtf8, Table)
{
    // The UTF-8 form of U+FFFD. E2 82 may begin a sequence, so both bytes become one mark; ED
    // cannot be followed by A0, so ED A0 80 gives three.
    const std::string r = "\xEF\xBF\xBD";

    const struct
    {
        std::string text;
        std::string mended;
    } cases[] = {
        {"", ""},
        {"plain ascii text, long enough for a word step",
         "plain ascii text, long enough for a word step"},
        {"Рутокен 中\xF0\x9F\x94\x91", "Рутокен 中\xF0\x9F\x94\x91"},
        {"\xFF\xFE", r + r},
        {"a\xED\xA0\x80"
         "b",
         "a" + r + r + r + "b"}, // a surrogate: its lead cannot go on
        {"\xC0\xAF", r + r},     // an overlong "/"
        {"\xE0\x80\xAF", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xE2\x82", r},                     // cut at the end
        {"\xE2\x82z", r + "z"},              // cut before a letter
        {"\xF0\x9F\x94", r},
        {"0123456789abcdef\x80", "0123456789abcdef" + r},
        {"\xCF\xEE\xE4", r + r + r}, // Windows-1251 text
    };

    for (const auto &each : cases) {
        // The function mends its argument in place, so each row works on a copy. Its result tells
        // whether anything was changed.
        std::string text = each.text;
        EXPECT_EQ(makeWellFormedUtf8(text), each.text != each.mended) << toHex(each.text);
        EXPECT_EQ(text, each.mended) << toHex(each.text);
        EXPECT_TRUE(isWellFormedUtf8(text)) << toHex(each.text);
    }
}
