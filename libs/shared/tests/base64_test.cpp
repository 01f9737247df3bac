/*
 * Checks a base64 codec through direct calls, through a stream filter and through a registry of
 * named content encoders. The direct tests pin the accepted and refused texts, and the filter test
 * then uses base64::encode as its reference, so a codec fault shows up in both places. PEM
 * detection, PEM stripping and a UTF-16 converter are tested beside them. The tests share no
 * fixture and can run in any order.
 */
#include "shared/base64.h"

#include "shared/content_encoder.h"
#include "shared/converters.h"
#include "shared/exception.h"
#include "shared/iostreams_filter.h"
#include "shared/last_error.h"

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>
#include <string>

using namespace orvalen::plugin;

TEST(Base64, EncodeTable)
{
    // The row that starts with a zero byte passes its length, since a plain literal would end
    // there. Its bits 00 FF FE split into the sextets 0, 15, 63 and 62, giving "AP/+", so it
    // covers both symbols of the standard alphabet.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
        {"Привет", "0J/RgNC40LLQtdGC"},
    };
    for (const auto &[bytes, text] : rows) {
        EXPECT_EQ(base64::encode(bytes), text);
        EXPECT_EQ(base64::decode(text), bytes) << text;
    }
}

TEST(Base64, DecodeAcceptsUnpaddedCompleteGroupsAndTrailingPadding)
{
    EXPECT_EQ(base64::decode("QQ"), "A");
    EXPECT_EQ(base64::decode("QUI"), "AB");
    EXPECT_EQ(base64::decode("QUJD"), "ABC");
    // Leftover bits are not checked.
    EXPECT_EQ(base64::decode("QR=="), "A");
}

TEST(Base64, DecodeRefusesMalformedText)
{
    // Each text breaks one rule: whitespace, data after padding, a lone sextet that cannot fill a
    // byte, a wrong count of "=", the URL-safe symbols "-" and "_", or bytes outside ASCII.
    for (const char *text : {"QUJD\r\n",
                             "QU JD",
                             "QUI=junk",
                             "QQ=A",
                             "Q",
                             "QUJDR",
                             "QQ=",
                             "QUJD=",
                             "QUI==",
                             "QQ===",
                             "=",
                             "QU-D",
                             "QU_D",
                             "\xD0\x9F"}) {
        EXPECT_THROW(base64::decode(text), base64::DecodeError) << text;
    }
}

TEST(Base64, DecodeErrorLeavesTheStoreAndCarriesItsCause)
{
    exception::ApplicationException earlier(20009);
    // Taken after an exception was built, so the comparison at the end shows whether the decode
    // error changed the stored text.
    const std::string before = lastErrorText();
    try {
        base64::decode("QU*D");
        // Reached only if decode accepts the text; FAIL then returns from the test.
        FAIL();
    } catch (const base64::DecodeError &error) {
        EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
        EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(error), nullptr);
        // The offset counts from zero: in "QU*D" the star is at 2.
        EXPECT_NE(std::string(error.what()).find("offset 2"), std::string::npos);
    }
    EXPECT_EQ(lastErrorText(), before);
}

TEST(Base64, RandomRoundTrips)
{
    // The fixed seed gives the same bytes on each run, so a failing size can be reproduced. Sizes
    // 0 to 299 cover the three remainders modulo 3, and so each form of padding.
    std::mt19937 random(12345);
    for (std::size_t size = 0; size < 300; ++size) {
        std::string bytes(size, '\0');
        for (char &c : bytes) {
            c = static_cast<char>(random());
        }
        const std::string text = base64::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(base64::decode(text), bytes) << size;
    }
}

TEST(Base64, IsBase64OrPem)
{
    EXPECT_TRUE(base64::isBase64OrPem("-----BEGIN CERTIFICATE-----\r\nMIIB"));
    EXPECT_TRUE(base64::isBase64OrPem(""));
    // A true answer does not mean that decode takes the text as it is: line breaks pass here but
    // make decode throw. Nor is valid base64 enough, as the short "QQ==" is refused.
    EXPECT_TRUE(base64::isBase64OrPem("MIIB\r\nAAAA"));
    EXPECT_TRUE(base64::isBase64OrPem("MIIB+/AAAA!!!"));
    EXPECT_FALSE(base64::isBase64OrPem("QQ=="));
    EXPECT_FALSE(base64::isBase64OrPem("-----BEGIN PKCS7-----"));
    EXPECT_FALSE(base64::isBase64OrPem(std::string("\x30\x82\x01", 3)));
}

TEST(Base64, StripPem)
{
    EXPECT_EQ(base64::stripPem("-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAAAA\r\n"
                               "-----END CERTIFICATE-----\r\n"),
              "MIIBAAAA");
    // Only the line break goes; the inner space stays, and decode would refuse it.
    EXPECT_EQ(base64::stripPem("MI IB\n"), "MI IB");
}

TEST(Converters, Ucs2leEncodesUtf16LittleEndianWithReplacement)
{
    ucs2le::converter::Encoder encoder;
    EXPECT_EQ(encoder.convert("A\xD0\x96", 3), std::string("A\0\x16\x04", 4));
    // An ill-formed byte becomes U+FFFD.
    EXPECT_EQ(encoder.convert("\xFF"
                              "a",
                              2),
              std::string("\xFD\xFF"
                          "a\0",
                          4));
    // A code point beyond the basic plane becomes a surrogate pair.
    EXPECT_EQ(encoder.convert("\xF0\x9F\x98\x80", 4), std::string("\x3D\xD8\x00\xDE", 4));
    EXPECT_EQ(encoder.convert("", 0), "");
}

TEST(Filter, ConvertsStreamsLargerThanOneReadPiece)
{
    // 10000 is 3 * 3333 + 1, so the text has 13336 characters and ends in "==". A group cut by the
    // end of a read piece has to be carried into the next one.
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    boost::iostreams::filtering_istream encoding;
    encoding.push(iostreams::Filter<base64::converter::Encoder>());
    // The source goes last, as it completes the chain. It refers to the bytes without copying
    // them, so they must outlive the stream.
    encoding.push(boost::iostreams::array_source(bytes.data(), bytes.size()));
    const std::string text((std::istreambuf_iterator<char>(encoding)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(text, base64::encode(bytes));

    boost::iostreams::filtering_istream decoding;
    decoding.push(iostreams::Filter<base64::converter::Decoder>());
    decoding.push(boost::iostreams::array_source(text.data(), text.size()));
    const std::string back((std::istreambuf_iterator<char>(decoding)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(back, bytes);
}

TEST(ContentEncoders, RegistryHoldsExactlyBase64AndBinary)
{
    const auto &encoders = contentEncoders();
    // These are assertions because the at() calls below would throw on a missing key.
    ASSERT_EQ(encoders.size(), 2u);
    ASSERT_EQ(encoders.count("base64"), 1u);
    ASSERT_EQ(encoders.count("binary"), 1u);
    EXPECT_EQ(encoders.at("base64")->name(), "base64");
    EXPECT_EQ(encoders.at("base64")->encode("AB"), "QUI=");
    EXPECT_EQ(encoders.at("base64")->decode("QUI="), "AB");
    const std::string raw("a\0b", 3);
    EXPECT_EQ(encoders.at("binary")->encode(raw), raw);
    EXPECT_EQ(encoders.at("binary")->decode(raw), raw);
    EXPECT_THROW(encoders.at("base64")->decode("QU\nI"), base64::DecodeError);
}
