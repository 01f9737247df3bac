// What the XML creators write for one fixed document: every byte of the output but the parts
// that change from one signature to the next (signature values, the key's certificate and
// what is made of it, signing times, fresh identifiers) equals a file of expected output, the
// document's digests equal those xmllint and openssl compute, and the output verifies.
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt_xml/xml_signature_creator.h"
#include "crypto/wincrypt_xml/xml_signature_validator.h"
#include "fixture.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "testing/child_process.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

/// Namespaces declared above where they are used, a default namespace, attributes out of
/// order, escapes, a CDATA section, a comment, a processing instruction, white space between
/// elements, empty elements, Cyrillic text and a WS-Security header with a token (the signer's
/// certificate is put in for CERTIFICATE where the signature goes into the header).
const char *const document =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n"
    R"(<!-- before the document -->)"
    "\n"
    R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" )"
    R"(xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd" )"
    R"(xmlns:o="urn:order" xmlns:x="urn:x" xmlns:unused="urn:unused">)"
    "\n  "
    R"(<soap:Header><wsse:Security soap:mustUnderstand="1"><wsse:BinarySecurityToken )"
    R"(wsu:Id="token">CERTIFICATE</wsse:BinarySecurityToken></wsse:Security></soap:Header>)"
    "\n  "
    R"(<soap:Body wsu:Id="body">)"
    "\n    "
    R"(<o:order z="last" a="first" x:kind="paper" n='7'>)"
    R"(<o:item n="1">Бумага офисная &amp; картон &lt;A4&gt;</o:item>)"
    R"(<o:item n="2" note="a&#9;b&#10;c &quot;q&quot;"><![CDATA[x < y && z]]></o:item>)"
    R"(<!-- a comment --><?order-pi keep?>)"
    R"(<x:body Id="b1"><x:line>A &amp; B&#13;</x:line><x:empty/><plain xmlns="urn:plain">)"
    R"(<deep><deeper>текст</deeper></deep></plain></x:body>)"
    R"(<o:meta/></o:order>)"
    "\n  "
    R"(</soap:Body>)"
    "\n"
    R"(</soap:Envelope>)"
    "\n";

struct Case
{
    const char *name;
    const char *type;
    const char *referenceURI;
    const char *referenceNS;
    const char *elementToSignXPath;
    const char *signToElementXPath;
    /// Whether the first reference covers the whole document (its digest is then that of
    /// xmllint's exclusive form).
    bool wholeDocument;
};

const Case cases[] = {
    {"gost", "gost", "", "", "", "", true},
    {"xades", "xades", "", "", "", "", true},
    {"smev_id", "detached", "b1", "", "", "", false},
    {"wsse", "detached", "", "wsu", "/soap:Envelope/soap:Body", "//wsse:Security", false},
};

/// The output with what changes between signatures replaced by a mark.
std::string masked(std::string text)
{
    const std::pair<const char *, const char *> rules[] = {
        {"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "UUID"},
        {"(<ds:SignatureValue>)[^<]*", "$1SIGNATURE"},
        {"(<ds:X509Certificate>)[^<]*", "$1CERTIFICATE"},
        {"(<wsse:BinarySecurityToken[^>]*>)[^<]*", "$1CERTIFICATE"},
        {"(<xades:SigningTime>)[^<]*", "$1TIME"},
        // The certificate's digest in the signed properties, and the digest of those.
        {"(<xades:CertDigest>.*?<ds:DigestValue>)[^<]*", "$1CERTIFICATE-DIGEST"},
        {"(URI=\"#UUID-signedprops\">.*?<ds:DigestValue>)[^<]*", "$1PROPERTIES-DIGEST"},
    };
    for (const auto &rule : rules) {
        text = std::regex_replace(text, std::regex(rule.first), rule.second);
    }
    return text;
}

std::string expected(const std::string &name)
{
    std::ifstream file(std::string(SIGNED_OUTPUT_DIR) + "/" + name + ".xml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class SignedOutputTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider(kCp2012, 80);
    }

    boost::shared_ptr<Certificate> signer()
    {
        const std::string der = containerWithCertificate(
            utf8ToWide(kCp2012), L"signer", 80, "gost2012_256", "0x0A0B0C", {}, "digitalSignature");
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        EXPECT_TRUE(certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none),
                                                 L"signer"));
        return certificate;
    }

    /// Base64 of the GOST 2012-256 digest openssl gives of xmllint's exclusive form of the
    /// text without its comments (xmllint's form keeps them, a reference's leaves them out).
    std::string referenceDigest(const std::string &text)
    {
        const std::string file =
            writeFile("covered.xml", std::regex_replace(text, std::regex("<!--.*?-->"), ""));
        const auto canonical =
            plugin::testing::runProgram("/usr/bin/xmllint", {"--exc-c14n", file});
        EXPECT_EQ(canonical.exitCode, 0) << canonical.errors;
        return base64::encode(openssl({"dgst", "-md_gost12_256", "-binary"}, canonical.output));
    }
};

TEST_F(SignedOutputTest, EachSubTypeWritesTheFixedOutput)
{
    const auto certificate = signer();
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        std::string text = document;
        if (std::string(item.signToElementXPath) == "//wsse:Security") {
            text.replace(text.find("CERTIFICATE"), 11, base64::encode(certificate->encoded()));
        }
        crypto::format::Signature request;
        request.type = "xmldsig";
        request.xml.type = item.type;
        request.xml.referenceURI = item.referenceURI;
        request.xml.referenceNS = item.referenceNS;
        request.xml.elementToSignXPath = item.elementToSignXPath;
        request.xml.signToElementXPath = item.signToElementXPath;
        request.xml.addKeyInfo = "1";

        const auto creator = makeXmlCreator(request);
        std::istringstream in(text);
        const std::string signedXml = (*creator)(certificate, in)->str();
        EXPECT_EQ(masked(signedXml), expected(item.name)) << signedXml;

        const std::smatch digest = [&] {
            std::smatch found;
            std::regex_search(signedXml, found, std::regex("<ds:DigestValue>([^<]*)<"));
            return found;
        }();
        ASSERT_FALSE(digest.empty());
        if (item.wholeDocument) {
            EXPECT_EQ(digest[1].str(), referenceDigest(text));
        }

        std::istringstream check(signedXml);
        const xmldsig::Validator validator;
        EXPECT_TRUE(validator(certificate, check, nullptr));
    }
}

} // namespace
} // namespace orvalen::plugin::wincrypt
