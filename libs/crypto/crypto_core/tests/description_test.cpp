/*
 * Checks the all-text records that describeCertificate and describeProvider build from back-end
 * objects, and the two functions that order such records. Fakes supply raw values such as octets,
 * wide strings, bit masks and times, and the tests compare the text made from them. The fake
 * certificate also logs some of its calls, which lets a test check how the description was
 * obtained.
 */
#include "crypto/crypto_core/certificate_description.h"
#include "crypto/crypto_core/provider_description.h"
#include "fakes.h"
#include "shared/encoding.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;
using boost::posix_time::time_from_string;

TEST(DescribeCertificate, RecordTexts)
{
    FakeCertificate certificate;
    certificate.der = std::string("\x30\x03\x02\x01\x05", 5);
    // Serial octets are held least significant first and printed in reverse as hexadecimal: 03 02
    // 01 becomes "010203". The thumbprint below is not reversed.
    certificate.serial = std::string("\x03\x02\x01", 3);
    // The stored number counts from zero, so 0 is described as "v1".
    certificate.versionNumber = 0;
    // The name goes in as Windows-1251 and comes out as UTF-8, without the space after the
    // semicolon.
    certificate.subjectText = utf8ToCp1251("2.5.4.3=Иван; 2.5.4.6=RU");
    certificate.issuerText = "2.5.4.3=CA";
    certificate.friendly = "Мой";
    certificate.validFrom = time_from_string("2020-01-01 00:00:00");
    // This is 1.5 seconds before the Unix epoch. The expected "-1" shows that the fraction is cut
    // towards zero and not rounded down to -2.
    certificate.validTo = time_from_string("1969-12-31 23:59:58.5");
    certificate.usage = 0x80 | 0x40;
    certificate.extendedUsage = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"};
    certificate.keyContainer = std::wstring(L"\\\\.\\REGISTRY\\Контейнер");
    certificate.keyTo = time_from_string("2021-01-01 00:00:00");
    certificate.sha1 = std::string("\x01\xab", 2);
    certificate.keyProvider = boost::make_shared<FakeProvider>(80, L"КриптоПро CSP");

    // The log checked at the end must match exactly, so a further container or provider call
    // inside describeCertificate would fail this test.
    const auto d = describeCertificate(certificate);
    EXPECT_EQ(d.raw, "MAMCAQU=");
    EXPECT_EQ(d.version, "v1");
    EXPECT_EQ(d.serialNumber, "010203");
    EXPECT_EQ(d.signatureAlgorithm, "1.2.643.7.1.1.3.2");
    EXPECT_EQ(d.friendlyName, "Мой");
    EXPECT_EQ(d.subject, "2.5.4.3=Иван;2.5.4.6=RU");
    EXPECT_EQ(d.issuer, "2.5.4.3=CA");
    EXPECT_EQ(d.notBefore, "1577836800");
    EXPECT_EQ(d.notAfter, "-1");
    EXPECT_EQ(d.keyUsage, "digitalsignature;nonrepudiation");
    EXPECT_EQ(d.enhancedKeyUsage, "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4");
    EXPECT_EQ(d.provider, "КриптоПро CSP");
    EXPECT_EQ(d.container, "\\\\.\\REGISTRY\\Контейнер");
    EXPECT_EQ(d.privateKeyNotBefore, "");
    EXPECT_EQ(d.privateKeyNotAfter, "1609459200");
    EXPECT_EQ(d.hasPrivateKey, "true");
    EXPECT_EQ(d.thumbprint, "01AB");
    // The provider is never searched for.
    EXPECT_EQ(certificate.calls,
              (std::vector<std::string>{"container", "container", "provider(false)"}));
}

TEST(DescribeCertificate, MissingValuesAndKeyUsageOrder)
{
    FakeCertificate certificate;
    // A version number without a known name is printed as the plain number, with no "v" and no one
    // added.
    certificate.versionNumber = 5;
    // A container that is present but has an empty name counts as no private key.
    certificate.keyContainer = std::wstring();
    auto d = describeCertificate(certificate);
    EXPECT_EQ(d.version, "5");
    EXPECT_EQ(d.keyUsage, "");
    EXPECT_EQ(d.hasPrivateKey, "false");
    EXPECT_EQ(d.container, "");
    EXPECT_EQ(d.provider, "");
    EXPECT_EQ(d.thumbprint, "");

    // The first octet of the key usage bits is the low byte and the second is the high byte, so
    // decipherOnly, the ninth bit, is 0x8000.
    certificate.usage = 0x8000;
    EXPECT_EQ(describeCertificate(certificate).keyUsage, "decipheronly");
    // Sets bits that have no name as well; they are left out. The nine names come in alphabetical
    // order, not in bit order.
    certificate.usage = 0xFFFF;
    EXPECT_EQ(describeCertificate(certificate).keyUsage,
              "crlsign;dataencipherment;decipheronly;digitalsignature;encipheronly;keyagreement;"
              "keycertsign;keyencipherment;nonrepudiation");
    certificate.usage = 0;
    EXPECT_EQ(describeCertificate(certificate).keyUsage, "");
}

TEST(CertificateDescriptionLess, SerialIssuerThenContainerName)
{
    CertificateDescription a;
    a.serialNumber = "01";
    a.issuer = "CN=B";
    a.container = "\\\\.\\REGISTRY\\a";
    CertificateDescription b = a;
    // Only the last part of the container path is compared, after either kind of slash. Both end
    // in "a", so neither record is less than the other.
    b.container = "/home/user/keys/a";
    EXPECT_FALSE(certificateDescriptionLess(a, b));
    EXPECT_FALSE(certificateDescriptionLess(b, a));

    // With serial and issuer equal, "a" sorts before "ab".
    b.container = "/keys/ab";
    EXPECT_TRUE(certificateDescriptionLess(a, b));
    // The issuer outranks the container: "CN=A" now puts b first although its container sorts
    // later.
    b.issuer = "CN=A";
    EXPECT_TRUE(certificateDescriptionLess(b, a));
    // The serial outranks both: "01" is less than "02", whatever the issuers say.
    b.serialNumber = "02";
    EXPECT_TRUE(certificateDescriptionLess(a, b));
}

TEST(DescribeProvider, TextsAndOrder)
{
    // Having a device is what makes the record's token field "true"; the CSP below has none.
    FakeProvider token(0, L"Rutoken ECP 0A1B", makeDevice("Rutoken ECP", "0A1B"));
    token.versionText = std::wstring(L"2.0");
    const auto t = describeProvider(token);
    EXPECT_EQ(t.name, "Rutoken ECP 0A1B");
    EXPECT_EQ(t.type, "0");
    EXPECT_EQ(t.version, "2.0");
    EXPECT_EQ(t.token, "true");

    FakeProvider csp(75, L"КриптоПро");
    const auto c = describeProvider(csp);
    EXPECT_EQ(c.name, "КриптоПро");
    EXPECT_EQ(c.version, "");
    EXPECT_EQ(c.token, "false");

    // Types are compared as text, so "75" comes before "8".
    ProviderDescription x{"N", "75", "", "false"};
    ProviderDescription y{"N", "8", "", "true"};
    EXPECT_TRUE(providerDescriptionLess(x, y));
    // With name and type equal, neither record is less although their token fields differ, so that
    // field takes no part in the order.
    y.type = "75";
    EXPECT_FALSE(providerDescriptionLess(x, y));
    EXPECT_FALSE(providerDescriptionLess(y, x));
}
