/*
 * Checks how text is made fit for a single log line: loggable() escapes control characters,
 * replaces bytes that are no UTF-8 and cuts at a byte limit, while quoted() wraps the text in
 * quotes and escapes those inside it. Expected values are spelled out byte for byte, so a changed
 * escape shows here.
 */
#include "shared/log_field.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;

TEST(LogField, ControlCharactersAreEscapedAndLongTextsCutWithTheCountLeftOut)
{
    // Literals are split after a hex escape because "\x1b" followed by "del" would take the d and
    // the e as further hex digits. The nul case passes its length, 12, since a plain literal would
    // end at the first NUL.
    const struct
    {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"plain id", 64, "plain id"},
        {"ok\n[2026-Dec-16 21:00:00.000000] {0x1}: ui: x",
         64,
         "ok\\n[2026-Dec-16 21:00:00.000000] {0x1}: ui: x"},
        {"a\rb\tc", 64, "a\\rb\\tc"},
        {std::string("nul\0esc\x1b"
                     "del\x7f",
                     12),
         64,
         "nul\\x00esc\\x1bdel\\x7f"},
        // NEL and the other C1 controls; other Cyrillic and two-byte characters stay.
        {"a\xC2\x85"
         "b\xC2\x9F"
         "c\xC2\xA0"
         "d",
         64,
         "a\\u0085b\\u009fc\xC2\xA0"
         "d"},
        {"подпись", 64, "подпись"},
        {std::string(10, 'x'), 4, "xxxx\xE2\x80\xA6(6 bytes)"},
        // A cut never splits a character: "п" is two bytes.
        {"ппп", 3, "п\xE2\x80\xA6(4 bytes)"},
        {"abc", 3, "abc"},
        {"", 3, ""},
        // Bytes that are no UTF-8 are written as U+FFFD, so every line is UTF-8.
        {"bad\xFF\xFE"
         "end",
         64,
         "bad\xEF\xBF\xBD\xEF\xBF\xBD"
         "end"},
        {"x\xED\xA0\x80", 64, "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", 64, "cut \xEF\xBF\xBD"},
        {"\xC2", 64, "\xEF\xBF\xBD"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(log_field::loggable(c.text, c.limit), c.expected) << c.text;
    }
    const std::string big(20u * 1024 * 1024, 'a');
    const std::string cut = log_field::loggable(big);
    EXPECT_EQ(cut,
              std::string(log_field::fieldLimit, 'a') + "\xE2\x80\xA6("
                  + std::to_string(big.size() - log_field::fieldLimit) + " bytes)");
}

TEST(LogField, QuotedTextsEscapeTheQuoteAndTheEscapeCharacter)
{
    EXPECT_EQ(log_field::quoted("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    // With '&' as the escape character the quote becomes &" and & becomes &&, while the backslash
    // stays single.
    EXPECT_EQ(log_field::quoted("/tmp/a\"b&c\\d", '&'), "\"/tmp/a&\"b&&c\\d\"");
    EXPECT_EQ(log_field::quoted("", '\\'), "\"\"");
}
