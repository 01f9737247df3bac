/*
 * Checks the XAdES part that XadesTsignature adds under a ds:Signature element, and its texts for
 * times and serial numbers. The suite first writes an OpenSSL configuration that loads the GOST
 * engine, then makes a self-signed certificate for 256 and another for 512 bits. build constructs
 * XadesTsignature over a minimal document, with a provider whose hashes are CommandHash objects,
 * and returns the tree, its text, the recorded requests and the hashed input. The tests compare
 * these with fixed text or with digests worked out by the openssl command.
 */
#include "xml/xml_dsign/xades_tsignature.h"

#include "crypto/ssl/certificate.h"
#include "dsign_test_environment.h"
#include "fake_provider.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "testing/child_process.h"
#include "xml/xml_dsign/uris.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

using namespace orvalen::plugin;
namespace plugin = orvalen::plugin;
using xml::XadesTsignature;
using xml::XmlDocument;

namespace {

// Registered during static initialisation, so the environment is set up before SetUpTestSuite
// starts its first command. googletest owns the object.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

std::string folder()
{
    // HOME is read at each call and has to be set, since a string cannot be built from a null
    // pointer.
    return std::string(std::getenv("HOME")) + "/xades";
}

plugin::testing::ChildResult openssl(const std::vector<std::string> &arguments,
                                     const std::string &input = {})
{
    // Passing the variable through env confines it to this one child process. The file it names
    // has to exist by then, which SetUpTestSuite sees to.
    std::vector<std::string> all{"OPENSSL_CONF=" + folder() + "/openssl.cnf", "openssl"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return plugin::testing::runProgram("/usr/bin/env", all, input);
}

std::string readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty string and no error.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A digest made by the openssl command with the GOST engine: an implementation apart from
// the code under test.
class CommandHash final : public crypto::IHash
{
public:
    explicit CommandHash(std::string name)
        : name_(std::move(name))
    {}

    std::string create(std::istream &data) override
    {
        // Kept so that a test can check which bytes were hashed and not just the result.
        input = std::string(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
        const auto result = openssl({"dgst", "-" + name_, "-binary"}, input);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.output;
    }

    // This class makes digests alone, so sign gives an empty string and verify always refuses.
    std::string sign() override { return {}; }

    bool verify(boost::string_view) override { return false; }

    std::string input;

private:
    std::string name_;
};

class XadesTsignatureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Called directly and not through openssl(), because the configuration which that helper
        // names has not been written yet.
        const auto engines = plugin::testing::runProgram("/usr/bin/openssl", {"version", "-e"});
        // The match holds iterators into engines.output, so that string has to outlive found; both
        // last until the end of this function. A hit has two entries, the whole match and the
        // quoted directory, while a miss has none.
        const std::smatch found = [&] {
            std::smatch match;
            std::regex_search(engines.output, match, std::regex("ENGINESDIR: \"([^\"]*)\""));
            return match;
        }();
        ASSERT_EQ(found.size(), 2U) << engines.output;
        plugin::testing::runProgram("/bin/mkdir", {"-p", folder()});
        // The temporary stream closes at the end of the statement, so the configuration is
        // complete on disk before the loop runs openssl with it.
        std::ofstream(folder() + "/openssl.cnf")
            << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n[gost_section]\n"
               "dynamic_path = "
            << found[1].str()
            << "/gost.so\nengine_id = gost\ndefault_algorithms = ALL\n"
               "[req]\ndistinguished_name = dn\nstring_mask = utf8only\nutf8 = yes\n[dn]\n";
        // The serials come back as decimal text in the tests: 0x01A2 is 1 * 256 + 162 = 418, and
        // 0x0A is 10.
        for (const auto &[bits, serial] :
             {std::pair<const char *, const char *>{"256", "0x01A2"}, {"512", "0x0A"}}) {
            const std::string base = folder() + "/signer" + bits;
            const auto made = openssl({"req",
                                       "-x509",
                                       "-newkey",
                                       std::string("gost2012_") + bits,
                                       "-pkeyopt",
                                       "paramset:A",
                                       "-nodes",
                                       "-keyout",
                                       base + ".key",
                                       "-subj",
                                       "/CN=Подписант " + std::string(bits) + "/O=Тест",
                                       "-utf8",
                                       "-set_serial",
                                       serial,
                                       "-days",
                                       "3650",
                                       "-outform",
                                       "DER",
                                       "-out",
                                       base + ".der"});
            ASSERT_EQ(made.exitCode, 0) << made.errors;
        }
    }

    static boost::shared_ptr<crypto::ICertificate> certificate(const char *bits)
    {
        return boost::make_shared<ssl::Certificate>(readFile(folder() + "/signer" + bits + ".der"));
    }

    // The XadesTsignature object is gone once build returns, so whatever a test checks has to be
    // in the document, in its text, or in what the provider and the hashes recorded.
    struct Built
    {
        XmlDocument document;
        std::string text;
        boost::shared_ptr<xml::testing::FakeProvider> provider;
        std::vector<boost::shared_ptr<CommandHash>> hashes;
    };

    static Built build(const boost::shared_ptr<crypto::ICertificate> &signer, bool withTimestamp)
    {
        const std::string source = R"(<doc><ds:Signature xmlns:ds="http://www.w3.org/2000/09/)"
                                   R"(xmldsig#"><ds:SignedInfo/></ds:Signature></doc>)";
        Built built{XmlDocument(source.data(), static_cast<unsigned>(source.size())),
                    {},
                    boost::make_shared<xml::testing::FakeProvider>(),
                    {}};
        auto *hashes = &built.hashes;
        // One OID selects the 512-bit digest and any other gives the 256-bit one. A wrong OID
        // would not be noticed here, so the digest test looks at the recorded request as well. The
        // callback reaches the vector through a plain pointer into built.
        built.provider->makeHash = [hashes](const std::string &oid) {
            auto hash = boost::make_shared<CommandHash>(
                oid == "1.2.643.7.1.1.2.3" ? "md_gost12_512" : "md_gost12_256");
            hashes->push_back(hash);
            return hash;
        };
        const auto signature = built.document.root().children().at(0);
        // The constructor does the work: once it returns, the Object is in the tree and the text
        // can be taken.
        const XadesTsignature xades(built.document,
                                    built.provider,
                                    signer,
                                    L"urn:digest",
                                    L"id-1-signedprops",
                                    L"ds",
                                    L"http://www.w3.org/2001/10/xml-exc-c14n#",
                                    withTimestamp,
                                    signature);
        EXPECT_EQ(xades.signedProperties().qualifiedName(), L"xades:SignedProperties");
        built.text = built.document.content<std::string>();
        return built;
    }
};

std::wstring textOf(const XmlDocument &document, const wchar_t *xpath)
{
    // The marker keeps a missing element apart from one that is present but has no text, for which
    // the answer is an empty string.
    const auto element = document.selectElement(xpath);
    return element ? element->text() : L"<none>";
}

} // namespace

TEST_F(XadesTsignatureTest, TreeWithoutTimestamp)
{
    const auto signer = certificate("256");
    const auto built = build(signer, false);
    // Searched for and not matched in full, as the text begins with doc and the Signature start
    // tag. Running on to the closing doc tag leaves no room for further elements behind the
    // Object. The time has whole seconds and no zone, and 418 is the serial of the 256-bit signer.
    const std::regex shape(
        R"(<ds:Object xmlns:xades="http://uri\.etsi\.org/01903/v1\.3\.2#">)"
        R"(<xades:QualifyingProperties Target="#sig-id-1-signedprops">)"
        R"(<xades:SignedProperties Id="id-1-signedprops">)"
        R"(<xades:SignedSignatureProperties><xades:SigningTime>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"
        R"(</xades:SigningTime><xades:SigningCertificate><xades:Cert><xades:CertDigest>)"
        R"(<ds:DigestMethod Algorithm="urn:digest"/><ds:DigestValue>[A-Za-z0-9+/=]+)"
        R"(</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>[^<]+)"
        R"(</ds:X509IssuerName><ds:X509SerialNumber>418</ds:X509SerialNumber>)"
        R"(</xades:IssuerSerial></xades:Cert></xades:SigningCertificate>)"
        R"(</xades:SignedSignatureProperties></xades:SignedProperties>)"
        R"(</xades:QualifyingProperties></ds:Object></ds:Signature></doc>)");
    EXPECT_TRUE(std::regex_search(built.text, shape)) << built.text;
    EXPECT_EQ(built.text.find("UnsignedProperties"), std::string::npos);
    // The declaration on ds:Object is a namespace attribute; the first XAdES element carries
    // only its Target, which names the signature's Id.
    const auto object = built.document.elements(xml::dsigNamespace, L"Object").at(0);
    EXPECT_TRUE(object.findAttribute(L"xades", L"http://www.w3.org/2000/xmlns/")
                == xml::xadesNamespace);
    EXPECT_TRUE(built.document.elements(xml::xadesNamespace, L"QualifyingProperties")
                    .at(0)
                    .element()
                    ->getAttributes()
                    ->getLength()
                == 1);
    // The source document has no Id on the Signature. The constructor adds it, made of "sig-" and
    // the id it was given, and the Target above points to it.
    EXPECT_TRUE(built.document.root().children().at(0).findAttribute(L"Id")
                == std::wstring(L"sig-id-1-signedprops"));
    // The issuer as the certificate gives it.
    EXPECT_NE(built.text.find(wideToUtf8(cp1251ToWide(signer->issuer()))), std::string::npos);
    EXPECT_NE(built.text.find("Подписант 256"), std::string::npos) << built.text;
}

TEST_F(XadesTsignatureTest, CertificateDigestFollowsTheCertificatesOwnHash)
{
    for (const auto &[bits, oid, size] :
         {std::tuple<const char *, const char *, std::size_t>{"256", "1.2.643.7.1.1.2.2", 32},
          {"512", "1.2.643.7.1.1.2.3", 64}}) {
        const auto signer = certificate(bits);
        const auto built = build(signer, false);
        ASSERT_EQ(built.provider->requests.size(), 1U);
        EXPECT_EQ(built.provider->requests[0].algorithm, oid);
        // A plain digest is wanted, so the request must come without a certificate; the
        // certificate enters as the data to be hashed.
        EXPECT_FALSE(built.provider->requests[0].certificate);
        ASSERT_EQ(built.hashes.size(), 1U);
        EXPECT_EQ(built.hashes[0]->input, signer->encoded());
        const std::string digest =
            base64::decode(wideToUtf8(textOf(built.document, L"//*[local-name()='DigestValue']")));
        EXPECT_EQ(digest.size(), size) << bits;
        // Worked out afresh from the encoded certificate, so a digest over other bytes or by
        // another algorithm would not compare equal.
        const auto expected =
            openssl({"dgst", std::string("-md_gost12_") + bits, "-binary"}, signer->encoded());
        EXPECT_EQ(digest, expected.output) << bits;
    }
}

TEST_F(XadesTsignatureTest, TimestampPartIsEmptyUntilTheXadesTStep)
{
    // The last check expects an empty text, not the marker for a missing element, so
    // EncapsulatedTimeStamp has to exist and be empty.
    const auto built = build(certificate("512"), true);
    EXPECT_NE(built.text.find("</xades:SignedProperties><xades:UnsignedProperties>"
                              "<xades:UnsignedSignatureProperties><xades:SignatureTimeStamp>"
                              "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/"
                              "xml-exc-c14n#\"/><xades:EncapsulatedTimeStamp/>"
                              "</xades:SignatureTimeStamp></xades:UnsignedSignatureProperties>"
                              "</xades:UnsignedProperties></xades:QualifyingProperties>"),
              std::string::npos)
        << built.text;
    EXPECT_NE(built.text.find("<ds:X509SerialNumber>10</ds:X509SerialNumber>"), std::string::npos);
    // The XAdES-T step finds the element by local names.
    EXPECT_EQ(
        textOf(built.document,
               L"//*[local-name()='Signature']/*[local-name()='Object']"
               L"/*[local-name()='QualifyingProperties']/*[local-name()='UnsignedProperties']"
               L"/*[local-name()='UnsignedSignatureProperties']"
               L"/*[local-name()='SignatureTimeStamp']/*[local-name()='EncapsulatedTimeStamp']"),
        L"");
}

TEST_F(XadesTsignatureTest, SigningTimeIsLocalTimeNow)
{
    // Read in whole seconds, like the stamp. A clock with fractions could give 12:00:05.7 here and
    // a stamp of 12:00:05, and the first comparison would fail.
    const auto before = boost::posix_time::second_clock::local_time();
    const auto built = build(certificate("256"), false);
    const auto after = boost::posix_time::second_clock::local_time();
    std::wstring text = textOf(built.document, L"//*[local-name()='SigningTime']");
    // Index 10 is the T behind the ten characters of the date; time_from_string expects a space
    // between date and time.
    text[10] = L' ';
    const auto stamped = boost::posix_time::time_from_string(wideToUtf8(text));
    EXPECT_LE(before, stamped);
    EXPECT_LE(stamped, after);
}

TEST(XadesTsignature, SigningTimeAndSerialTexts)
{
    using boost::gregorian::date;
    using boost::posix_time::ptime;
    using boost::posix_time::time_duration;
    EXPECT_EQ(XadesTsignature::signingTimeText(ptime(date(2024, 2, 3), time_duration(9, 5, 7))),
              L"2024-02-03T09:05:07");
    // Fractions are cut off and not rounded: 999 milliseconds past 23:59:59 must not carry over
    // into the next year.
    EXPECT_EQ(
        XadesTsignature::signingTimeText(ptime(
            date(2024, 12, 31), time_duration(23, 59, 59) + boost::posix_time::millisec(999))),
        L"2024-12-31T23:59:59");

    const struct
    {
        // The lowest byte comes first: A2 01 is 162 + 1 * 256 = 418, and 00 FF 10 is 255 * 256 +
        // 16 * 65536 = 1113856. The rows with zero bytes need an explicit length, because a zero
        // would end a plain literal.
        std::string serialLeastFirst;
        const wchar_t *text;
    } serials[] = {
        {std::string("\xA2\x01", 2), L"418"},
        {std::string("\x0A", 1), L"10"},
        {std::string("\x00\xFF\x10", 3), L"1113856"},
        {std::string("\x00\x00", 2), L"0"},
        {std::string(), L"0"},
        // 16 bytes with the top bit set: 2^127 + 1.
        {std::string("\x01") + std::string(14, '\0') + "\x80",
         L"170141183460469231731687303715884105729"},
    };

    // The 16-byte row does not fit into 64 bits and has its top bit set, so the number must be
    // converted at full width and as unsigned. Zero bytes and an empty string both have to give
    // "0", not an empty text.
    for (const auto &row : serials) {
        EXPECT_EQ(XadesTsignature::serialNumberText(row.serialLeastFirst), row.text);
    }
}
