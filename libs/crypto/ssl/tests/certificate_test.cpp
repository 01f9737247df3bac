#include "crypto/ssl/certificate.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_public_key.h"
#include "fixtures.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/exception.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace orvalen::plugin::ssl {
namespace {

using testing::ssl::fixture;
using testing::ssl::hex;
using testing::ssl::readFile;

/// A wide answer as UTF-8 for readable failures; "<none>" when absent.
std::string text(const boost::optional<std::wstring> &value)
{
    return value ? wideToUtf8(*value) : "<none>";
}

TEST(SslCertificate, PemBase64AndDerGiveEqualCertificates)
{
    const std::string der = readFile(fixture("gost256.der"));
    std::string pem = readFile(fixture("gost256.pem"));
    boost::replace_all(pem, "\n", "\r\n");
    const std::string bare = base64::encode(der);

    EXPECT_EQ(Certificate(der).encoded(), der);
    EXPECT_EQ(Certificate(pem).encoded(), der);
    EXPECT_EQ(Certificate(bare).encoded(), der);
}

template <class E>
int codeOf(const std::function<void()> &body)
{
    try {
        body();
    } catch (const E &error) {
        return error.code().value();
    }
    return 0;
}

TEST(SslCertificate, RefusesEmptyTextUnknownFormatAndNonCertificates)
{
    using plugin::exception::ApplicationException;
    EXPECT_EQ(codeOf<ApplicationException>([] { Certificate{std::string()}; }), 20006);
    EXPECT_EQ(codeOf<ApplicationException>(
                  [] { Certificate::makeByFormat("", crypto::ICertificate::Format(7)); }),
              20006);
    EXPECT_EQ(codeOf<ApplicationException>(
                  [] { Certificate::makeByFormat("abc", crypto::ICertificate::Raw); }),
              20013);
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(
                  [] { Certificate(std::string("\x30\x03\x02\x01\x01", 5)); }),
              30045);
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>([] { Certificate("QUJDRA=="); }), 30045);
    // Text that starts like base64 but does not decode is no certificate either.
    for (const char *text : {"x", "QUJDR", "QUJD=A==", "-----BEGIN CERTIFICATE-----\n*"}) {
        EXPECT_EQ(codeOf<crypto::exception::CryptoException>([text] { Certificate{text}; }), 30045)
            << text;
        EXPECT_EQ(codeOf<crypto::exception::CryptoException>(
                      [text] { Certificate::makeByFormat(text, crypto::ICertificate::Base64); }),
                  30045)
            << text;
    }
}

TEST(SslCertificate, NamesAsKeyValueTextsInEncodingOrder)
{
    Certificate certificate(readFile(fixture("gost256.der")));
    EXPECT_EQ(certificate.issuer(), "2.5.4.6=RU; 2.5.4.10=Test CA; 2.5.4.3=Test Root");
    EXPECT_EQ(cp1251ToUtf8(certificate.subject()),
              "2.5.4.6=RU; 2.5.4.10=x; 2.5.4.11=first; 2.5.4.11=first; "
              "2.5.4.3=Иванов Иван; serialNumber=12345; 1.2.643.100.3=11223344595");

    const crypto::NameFields fields = certificate.subjectFields();
    EXPECT_EQ(fields.size(), 18u);
    EXPECT_EQ(text(fields.at(L"2.5.4.3")), "Иванов Иван");
    EXPECT_EQ(text(fields.at(L"2.5.4.11")), "first");
    EXPECT_EQ(text(fields.at(L"1.2.643.100.3")), "11223344595");
    EXPECT_FALSE(fields.at(L"2.5.4.4"));
    EXPECT_EQ(fields.count(L"2.5.4.5"), 0u);
}

TEST(SslCertificate, BmpStringNamesAreDecoded)
{
    Certificate certificate(readFile(fixture("bmp.pem")));
    EXPECT_EQ(cp1251ToUtf8(certificate.subject()), "2.5.4.3=Пётр Петров; 2.5.4.10=Тест");
    EXPECT_EQ(text(certificate.subjectFields().at(L"2.5.4.3")), "Пётр Петров");
}

TEST(SslCertificate, SerialLeastSignificantOctetFirst)
{
    EXPECT_EQ(hex(Certificate(readFile(fixture("gost256.der"))).serialNumber()), "eeffc0");
    EXPECT_EQ(hex(Certificate(readFile(fixture("gost512.der"))).serialNumber()), "0504030201");
}

TEST(SslCertificate, KeyUsageBitsAndExtendedUsages)
{
    Certificate signer(readFile(fixture("gost256.der")));
    EXPECT_EQ(signer.keyUsage(), boost::optional<std::uint16_t>(0x00C0));
    EXPECT_EQ(signer.enhancedKeyUsage(),
              (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}));
    EXPECT_EQ(Certificate(readFile(fixture("ca.der"))).keyUsage(),
              boost::optional<std::uint16_t>(0x0006));
    Certificate v1(readFile(fixture("v1.der")));
    EXPECT_FALSE(v1.keyUsage());
    EXPECT_TRUE(v1.enhancedKeyUsage().empty());
    EXPECT_EQ(v1.version(), 0);
    EXPECT_EQ(signer.version(), 2);
}

TEST(SslCertificate, SignToolsDecodedFromTheirStrings)
{
    Certificate signer(readFile(fixture("gost256.der")));
    EXPECT_EQ(text(signer.subjectSignTool()), "Средство ЭП «Тест»");
    EXPECT_EQ(text(signer.issuerSignTool()), "СКЗИ «Тест-2»");
    EXPECT_FALSE(Certificate(readFile(fixture("rsa.der"))).subjectSignTool());
}

TEST(SslCertificate, PrivateKeyUsagePeriod)
{
    using boost::posix_time::time_from_string;
    Certificate signer(readFile(fixture("gost256.der")));
    EXPECT_FALSE(signer.privateKeyNotBefore());
    EXPECT_EQ(signer.privateKeyNotAfter(),
              boost::make_optional(time_from_string("2030-12-31 23:59:59")));
    Certificate rsa(readFile(fixture("rsa.der")));
    EXPECT_EQ(rsa.privateKeyNotBefore(),
              boost::make_optional(time_from_string("2020-01-02 03:04:05")));
    EXPECT_EQ(rsa.privateKeyNotAfter(),
              boost::make_optional(time_from_string("2040-01-02 03:04:05")));
    EXPECT_FALSE(Certificate(readFile(fixture("v1.der"))).privateKeyNotAfter());
}

TEST(SslCertificate, AlgorithmsValidityAndPublicKey)
{
    Certificate signer(readFile(fixture("gost256.der")));
    EXPECT_EQ(signer.signatureAlgorithm(), "1.2.643.7.1.1.3.2");
    EXPECT_EQ(signer.hashAlgorithm(), "1.2.643.7.1.1.2.2");
    const auto key = signer.publicKey();
    EXPECT_EQ(key, signer.publicKey());
    EXPECT_EQ(key->algorithm(), "1.2.643.7.1.1.1.1");
    EXPECT_TRUE(key->parameters().empty());
    EXPECT_EQ(key->value().size(), 66u); // OCTET STRING of 64 bytes
    EXPECT_LT(signer.notBefore(),
              boost::posix_time::second_clock::universal_time() + boost::posix_time::minutes(1));
    EXPECT_GT(signer.notAfter(), signer.notBefore() + boost::gregorian::days(3000));
    EXPECT_EQ(Certificate(readFile(fixture("rsa.der"))).publicKey()->algorithm(),
              "1.2.840.113549.1.1.1");
}

TEST(SslCertificate, ThumbprintIsTheSha1OfTheDer)
{
    const auto result = testing::ssl::openssl(
        {"x509", "-in", fixture("gost512.pem"), "-noout", "-fingerprint", "-sha1"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    std::string expected = result.output.substr(result.output.find('=') + 1);
    boost::erase_all(expected, ":");
    boost::erase_all(expected, "\n");
    Certificate certificate(readFile(fixture("gost512.der")));
    ASSERT_TRUE(certificate.thumbprint());
    EXPECT_EQ(hex(*certificate.thumbprint()), boost::to_lower_copy(expected));
}

TEST(SslCertificate, KnowsNoProviderOrKey)
{
    Certificate certificate(readFile(fixture("rsa.der")));
    EXPECT_EQ(certificate.asSsl(), &certificate);
    EXPECT_EQ(certificate.asWincrypt(), nullptr);
    EXPECT_FALSE(certificate.privateKey());
    EXPECT_FALSE(certificate.container());
    EXPECT_TRUE(certificate.friendlyName().empty());
    EXPECT_TRUE(certificate.providers({}).empty());
}

} // namespace
} // namespace orvalen::plugin::ssl
