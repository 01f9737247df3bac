/*
 * Checks how a serial number held least significant byte first becomes a DER INTEGER: tag 0x02, a
 * length, then the bytes in big-endian order. The cases cover the sign byte, redundant zeros,
 * empty input and the change to the long length form at 128 content bytes.
 */
#include "crypto/cryptoki/der_serial_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvalen::plugin::cryptoki::derSerialNumber;
using Bytes = std::vector<unsigned char>;

TEST(DerSerialNumber, ShortSerialsAreReversedBehindTagAndLength)
{
    EXPECT_EQ(derSerialNumber(std::string("\x2A", 1)), (Bytes{0x02, 0x01, 0x2A}));
    // The length is passed because the literal contains a NUL. Reversed, the value starts with
    // 0x80, which DER would read as negative, so a zero goes in front and three input bytes give a
    // length of four.
    EXPECT_EQ(derSerialNumber(std::string("\x01\x00\x80", 3)),
              (Bytes{0x02, 0x04, 0x00, 0x80, 0x00, 0x01}));
    std::string sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen += static_cast<char>(i);
    }
    // The last input byte, 15, is the most significant and comes first; being below 0x80 it needs
    // no sign byte, so the size is 2 + 16.
    const Bytes der = derSerialNumber(sixteen);
    ASSERT_EQ(der.size(), 18u);
    EXPECT_EQ(der[0], 0x02);
    EXPECT_EQ(der[1], 0x10);
    EXPECT_EQ(der[2], 15);
    EXPECT_EQ(der[17], 0);
}

TEST(DerSerialNumber, TheEncodingIsCanonicalWhetherTheSignByteIsKeptOrDropped)
{
    struct Case
    {
        std::string reversed;
        Bytes der;
    };
    const Case cases[] = {
        {std::string("\x01\x00\x80", 3), {0x02, 0x04, 0x00, 0x80, 0x00, 0x01}},
        {std::string("\x01\x00\x80\x00", 4), {0x02, 0x04, 0x00, 0x80, 0x00, 0x01}},
        {std::string("\x05\x00\x00", 3), {0x02, 0x01, 0x05}},
        {std::string("\x00\x00", 2), {0x02, 0x01, 0x00}},
        {std::string(), {0x02, 0x01, 0x00}},
        {std::string("\x7F", 1), {0x02, 0x01, 0x7F}},
        {std::string("\xFF", 1), {0x02, 0x02, 0x00, 0xFF}},
    };
    for (const auto &each : cases) {
        EXPECT_EQ(derSerialNumber(each.reversed), each.der);
    }
}

TEST(DerSerialNumber, LongSerialsUseTheLongLengthForm)
{
    const Bytes at127 = derSerialNumber(std::string(127, '\x11'));
    EXPECT_EQ(at127[1], 127);
    EXPECT_EQ(at127.size(), 129u);
    // 128 no longer fits the short form: 0x81 announces one length byte, so the size is 1 + 2 +
    // 128 = 131. For 300, 0x82 announces two, 0x01 0x2C.
    const Bytes at128 = derSerialNumber(std::string(128, '\x11'));
    EXPECT_EQ((Bytes(at128.begin(), at128.begin() + 3)), (Bytes{0x02, 0x81, 0x80}));
    EXPECT_EQ(at128.size(), 131u);
    const Bytes at300 = derSerialNumber(std::string(300, '\x11'));
    EXPECT_EQ((Bytes(at300.begin(), at300.begin() + 4)), (Bytes{0x02, 0x82, 0x01, 0x2C}));
}
