#include "shared/json_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace orvalen::plugin;

namespace {

// Byte by byte, as the writer's rule says.
std::size_t firstEscaped(const std::string &text, std::size_t from)
{
    for (std::size_t at = from; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == '"' || c == '\\') {
            return at;
        }
    }
    return text.size();
}

} // namespace

TEST(JsonEscape, EveryEscapedByteIsFoundWhereverItLies)
{
    // One escaped byte at every place of a text longer than two words, among bytes the
    // word-wise test could mistake for one (0x20, 0x21, 0x5B, 0x5D, 0x80, 0xA2, 0xDC, 0xFF).
    const std::string neighbours = " !\x5B\x5D\x80\xA2\xDC\xFF";
    for (int c = 0; c < 256; ++c) {
        for (std::size_t place = 0; place < 19; ++place) {
            std::string text;
            for (std::size_t i = 0; i < 19; ++i) {
                text += neighbours[(i + place) % neighbours.size()];
            }
            text[place] = static_cast<char>(c);
            for (std::size_t from = 0; from <= text.size(); ++from) {
                ASSERT_EQ(json::nextEscaped(text, from), firstEscaped(text, from))
                    << c << " at " << place << " from " << from;
            }
        }
    }
}

// The same over texts long enough for the 64-byte steps: one byte at every place of 150,
// the search starting anywhere before or at it.
TEST(JsonEscape, EveryEscapedByteIsFoundInLongTextsToo)
{
    const std::string neighbours = " !\x5B\x5D\x80\xA2\xDC\xFF";
    // Control bytes, '"' (0x22), '\\' (0x5C) and bytes beside them.
    for (const int c : {0x00, 0x1F, 0x22, 0x5C, 0x20, 0x7F, 0x80, 0xFF}) {
        for (std::size_t place = 0; place < 150; ++place) {
            std::string text;
            for (std::size_t i = 0; i < 150; ++i) {
                text += neighbours[(i + place) % neighbours.size()];
            }
            text[place] = static_cast<char>(c);
            for (std::size_t from = 0; from <= text.size(); ++from) {
                ASSERT_EQ(json::nextEscaped(text, from), firstEscaped(text, from))
                    << c << " at " << place << " from " << from;
            }
        }
    }
}

TEST(JsonEscape, LengthIsThatOfTheAppendedText)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const std::size_t size = random() % 300;
        for (std::size_t i = 0; i < size; ++i) {
            text += static_cast<char>(random() % 4 == 0 ? random() % 0x24 : random());
        }
        std::string out = "x";
        json::appendString(out, text);
        EXPECT_EQ(out.size(), 3 + json::escapedLength(text));
        EXPECT_EQ(out.front(), 'x');
        EXPECT_EQ(out[1], '"');
        EXPECT_EQ(out.back(), '"');
    }
    std::string out;
    json::appendString(out, std::string("\0\x1f\b\f\n\r\t\"\\/\x7f", 11));
    EXPECT_EQ(out,
              R"("\u0000\u001F\b\f\n\r\t\"\\/)"
              "\x7f\"");
}
