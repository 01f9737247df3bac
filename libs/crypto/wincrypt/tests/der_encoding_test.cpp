/*
 * Checks the DER helpers in two ways: against hex strings worked out by hand, and by letting
 * openssl parse a nested value built from the same helpers. The first group uses plain tests,
 * because the helpers are pure functions from values to byte strings. Only the last test needs the
 * back-end fixture, for its work folder and the openssl command.
 */
#include "crypto/wincrypt/der_encoding.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvalen::plugin::wincrypt {
namespace {

using testing::hex;

struct IntegerCase
{
    std::int32_t value;
    const char *der;
};

TEST(DerEncoding, IntegersTakeTheirShortestTwosComplementForm)
{
    // The rows sit on both sides of each length change. 128 is 0x80, whose top bit would read as a
    // sign, so a 00 byte goes in front; -129 needs ff7f, because 7f alone would read as 127.
    const IntegerCase cases[] = {
        {0, "020100"},
        {1, "020101"},
        {127, "02017f"},
        {128, "02020080"},
        {255, "020200ff"},
        {256, "02020100"},
        {-1, "0201ff"},
        {-128, "020180"},
        {-129, "0202ff7f"},
        {0x7FFFFFFF, "02047fffffff"},
        {INT32_MIN, "020480000000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hex(derInteger(c.value)), c.der) << c.value;
    }
}

TEST(DerEncoding, OidsAreWrittenInBase128Subidentifiers)
{
    // The first two arcs share one number, 1 * 40 + 2 = 42 = 2a. 643 is 5 * 128 + 3, so it becomes
    // 85 03, the high bit marking that more bytes follow.
    EXPECT_EQ(hex(derOid("1.2.643.100.113.1")), "06062a8503647101");
    EXPECT_EQ(hex(derOid("2.5.29.32")), "0603551d20");
    EXPECT_EQ(hex(derOid("1.2.840.113549.1.9.5")), "06092a864886f70d010905");
    // Under arc 2 the second arc may exceed 39: 2 * 40 + 999 = 1079 = 8 * 128 + 55, written 88 37.
    EXPECT_EQ(hex(derOid("2.999.1")), "0603883701");
}

TEST(DerEncoding, OidPiecesWithoutNumbersOrBeyond32BitsFailAsStoiDoes)
{
    try {
        derOid("1..2");
        FAIL() << "no error";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "invalid stoi argument");
    }
    try {
        derOid("1.2.99999999999");
        FAIL() << "no error";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "stoi argument out of range");
    }
}

TEST(DerEncoding, BmpStringsWidenEveryByteAndUseLongLengths)
{
    EXPECT_EQ(hex(derBmpString("abc", 3)), "1e06006100620063");
    EXPECT_EQ(hex(derBmpString("", 0)), "1e00");
    // 64 characters widen to 128 bytes, the first length that no longer fits the short form, so
    // the header is 1e 81 80. The 200 characters below give 400 = 0x0190 and need two length
    // bytes.
    const std::string text(64, 'x');
    const std::string der = derBmpString(text.data(), text.size());
    ASSERT_EQ(der.size(), 3u + 128u);
    EXPECT_EQ(hex(der.substr(0, 5)), "1e81800078");
    const std::string longer(200, 'y');
    EXPECT_EQ(hex(derBmpString(longer.data(), longer.size()).substr(0, 4)), "1e820190");
}

TEST(DerEncoding, SequencesConcatenateTheirParts)
{
    EXPECT_EQ(hex(derSequence({})), "3000");
    EXPECT_EQ(hex(derSequence({derInteger(1), derBmpString("", 0)})),
              "3005020101"
              "1e00");
    EXPECT_EQ(hex(derBitString("")), "030100");
}

class DerEncodingOpenSsl : public testing::BackEndTest
{};

TEST_F(DerEncodingOpenSsl, OpenSslReadsTheElementsBack)
{
    const std::string der = derSequence({derInteger(-129),
                                         derOid("1.2.643.7.1.1.2.2"),
                                         derBmpString("ValidityPeriod", 14),
                                         derSequence({derInteger(300), derBitString("")})});
    const std::string parsed =
        openssl({"asn1parse", "-inform", "DER", "-in", writeFile("value.der", der)});
    // asn1parse prints integers as a sign and a hex magnitude, so -129 shows as -81 and 300 as
    // 012C.
    EXPECT_NE(parsed.find("INTEGER           :-81"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("OBJECT            :GOST R 34.11-2012 with 256 bit hash"),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("l=  28 prim: BMPSTRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("INTEGER           :012C"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("BIT STRING"), std::string::npos) << parsed;
}

} // namespace
} // namespace orvalen::plugin::wincrypt
