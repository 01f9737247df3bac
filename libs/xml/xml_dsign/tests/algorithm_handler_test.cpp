/*
 * Signs and verifies a small document through the XML Security library with the project's
 * algorithm handlers, while a fake provider stands in for the cryptography. The provider records
 * the requests made of it, which lets the tests check the digest OID and the certificate that the
 * handlers ask for. An Initialised object puts a provider in place and has to be alive while sign
 * and verify run. sign adds an enveloped signature to the document element, and verify loads it
 * again from the DOM.
 */
#include "xml/xml_dsign/algorithm_handler.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "dsign_test_environment.h"
#include "fake_provider.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "testing/child_process.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/uris.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

using namespace orvalen::plugin;
namespace plugin = orvalen::plugin;
using xml::XmlDocument;

namespace {

// Initialising this constant registers the environment before main runs; the test framework then
// owns the object and deletes it.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

// SHA-256 stands in for every GOST digest; the "signature" is a marker and the digest, so
// a check can tell exactly what was signed.
class MarkedHash final : public crypto::IHash
{
public:
    std::string create(std::istream &data) override
    {
        digest_ = xml::testing::OpenSslHash("2.16.840.1.101.3.4.2.1").create(data);
        return digest_;
    }

    // Works on the digest left by the last create call, so create must come first. verify has the
    // same need: it compares the given bytes with what sign would return now.
    std::string sign() override { return "SIG:" + digest_; }

    bool verify(boost::string_view signature) override { return signature == sign(); }

private:
    std::string digest_;
};

boost::shared_ptr<xml::testing::FakeProvider> markedProvider()
{
    auto provider = boost::make_shared<xml::testing::FakeProvider>();
    // The requested algorithm makes no difference to the hash handed out, so a wrong OID would
    // still sign and verify. The tests therefore look at the recorded requests.
    provider->makeHash = [](const std::string &) { return boost::make_shared<MarkedHash>(); };
    return provider;
}

// Each initialisation is matched by one termination, as the signature code does.
class Initialised
{
public:
    explicit Initialised(const boost::shared_ptr<crypto::IProvider> &provider)
    {
        xml::initializeXmlSignature(provider);
    }

    ~Initialised() { XSECPlatformUtils::Terminate(); }

    // A copy would terminate the library a second time for a single initialisation.
    Initialised(const Initialised &) = delete;
    Initialised &operator=(const Initialised &) = delete;
};

const std::string source = R"(<doc xmlns="urn:d"><data Id="x">значение</data></doc>)";

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

void sign(const XmlDocument &document,
          const std::wstring &signatureUri,
          const std::wstring &digestUri,
          const boost::shared_ptr<crypto::ICertificate> &signer = nullptr)
{
    XSECProvider library;
    // Released on every way out: the library does not free what it made when signing throws.
    const std::unique_ptr<DSIGSignature, std::function<void(DSIGSignature *)>> owned(
        library.newSignature(), [&library](DSIGSignature *made) { library.releaseSignature(made); });
    DSIGSignature *signature = owned.get();
    signature->setDSIGNSPrefix(u"ds");
    xercesc::DOMElement *element =
        signature->createBlankSignature(document.document(),
                                        xml::toXml(xml::exclusiveC14nUri).c_str(),
                                        xml::toXml(signatureUri).c_str());
    // The blank signature joins the document before it is signed, so that the enveloped transform
    // can find it there and leave it out of the reference digest.
    document.root().element()->appendChild(element);
    DSIGReference *reference = signature->createReference(u"", xml::toXml(digestUri).c_str());
    reference->appendEnvelopedSignatureTransform();
    // The library's signature takes ownership of the key, hence the bare new. With the default
    // signer the key carries no certificate.
    signature->setSigningKey(new xml::PrivateKey(signer));
    signature->sign();
}

// Loads the signature found in the DOM and checks both the reference digest and the signature
// value. load must run before verify, as it reads the algorithms and references from the tree. The
// key needs no certificate because MarkedHash compares bytes without one.
bool verify(const XmlDocument &document)
{
    XSECProvider library;
    DSIGSignature *signature = library.newSignatureFromDOM(document.document());
    signature->load();
    signature->setSigningKey(new xml::PrivateKey(nullptr));
    const bool valid = signature->verify();
    library.releaseSignature(signature);
    return valid;
}

std::wstring textOf(const XmlDocument &document, const wchar_t *localName)
{
    return document.elements(xml::dsigNamespace, localName).at(0).text();
}

} // namespace

TEST(AlgorithmHandler, SignsAndVerifiesEveryGostFamily)
{
    // The last two families differ in their URIs but must ask for the same OID.
    const struct
    {
        const std::wstring &signature;
        const std::wstring &digest;
        const char *oid;
    } families[] = {
        {xml::gost2012_256SignatureUri, xml::gost2012_256DigestUri, "1.2.643.7.1.1.2.2"},
        {xml::gost2012_512SignatureUri, xml::gost2012_512DigestUri, "1.2.643.7.1.1.2.3"},
        {xml::gost2001SignatureUri, xml::gost94DigestUri, "1.2.643.2.2.9"},
        {xml::gost2001SignatureMoreUri, xml::gost94DigestMoreUri, "1.2.643.2.2.9"},
    };

    for (const auto &family : families) {
        const auto provider = markedProvider();
        const Initialised initialised(provider);
        const auto document = parse(source);
        sign(document, family.signature, family.digest);
        ASSERT_FALSE(provider->requests.empty());
        // The requests cover the digest of the reference as well as the signature, so the OID is
        // checked for both.
        for (const auto &request : provider->requests) {
            EXPECT_EQ(request.algorithm, family.oid);
        }
        // The reference digest is the digest of the document without its signature, in the
        // exclusive canonical form that xmllint writes.
        const auto c14n =
            plugin::testing::runProgram("/usr/bin/xmllint", {"--exc-c14n", "-"}, source);
        std::istringstream canonical(c14n.output);
        const std::string expectedDigest =
            xml::testing::OpenSslHash("2.16.840.1.101.3.4.2.1").create(canonical);
        EXPECT_EQ(base64::decode(wideToUtf8(textOf(document, L"DigestValue"))), expectedDigest);
        // The signature value is the hash's signature with its bytes reversed.
        std::string value = base64::decode(wideToUtf8(textOf(document, L"SignatureValue")));
        std::reverse(value.begin(), value.end());
        EXPECT_EQ(value.substr(0, 4), "SIG:");
        // Four bytes of marker and the 32 bytes of a SHA-256 digest.
        EXPECT_EQ(value.size(), 4U + 32U);
        EXPECT_TRUE(verify(document));

        // Writing the document out and parsing it again shows that the signature holds for the
        // text, and not just for the tree it was made in.
        const std::string reparsedText = document.content<std::string>();
        EXPECT_TRUE(verify(parse(reparsedText)));
        // Changing one word of the signed content must break the reference digest. The length
        // given to replace is in bytes, of which each Cyrillic letter takes two in UTF-8.
        EXPECT_FALSE(verify(parse(std::string(reparsedText)
                                      .replace(reparsedText.find("значение"),
                                               std::string("значение").size(),
                                               "другое"))));
    }
}

TEST(AlgorithmHandler, LineBrokenSignatureValueVerifiesTheSame)
{
    const Initialised initialised(markedProvider());
    const auto document = parse(source);
    sign(document, xml::gost2012_256SignatureUri, xml::gost2012_256DigestUri);
    const auto value = document.elements(xml::dsigNamespace, L"SignatureValue").at(0);
    std::wstring text = value.text();
    // A step of 18 passes 16 characters and the two of the break just inserted. A value of 48
    // characters gets breaks at 16 and 34 and ends up as three lines of 16. Decoding must skip the
    // white space.
    for (std::size_t at = 16; at < text.size(); at += 18) {
        text.insert(at, L"\r\n");
    }
    value.setText(text);
    EXPECT_TRUE(verify(document));
}

TEST(AlgorithmHandler, LatestInitialisationServesEveryUri)
{
    const auto first = markedProvider();
    const auto second = markedProvider();
    // Both initialisations are alive at once. The second provider has to receive all the requests
    // and the first none, and the two destructors then terminate the library twice.
    const Initialised one(first);
    const Initialised two(second);
    sign(parse(source), xml::gost2012_512SignatureUri, xml::gost2012_512DigestUri);
    EXPECT_TRUE(first->requests.empty());
    EXPECT_FALSE(second->requests.empty());
}

TEST(AlgorithmHandler, DigestsNeverInvolveTheKey)
{
    const auto provider = markedProvider();
    const xml::Gost2012Hash256AlgorithmHandler handler(provider);
    const auto document = parse(source);
    EXPECT_EQ(handler.digestOid(), "1.2.643.7.1.1.2.2");
    // The refusals of what the handlers do not do.
    safeBuffer buffer;
    EXPECT_FALSE(handler.encryptToSafeBuffer(nullptr, nullptr, nullptr, nullptr, buffer));
    EXPECT_EQ(handler.decryptToSafeBuffer(nullptr, nullptr, nullptr, nullptr, buffer), 0U);
    EXPECT_FALSE(handler.appendDecryptCipherTXFM(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(handler.createKeyForURI(u"urn:x", nullptr, 0), nullptr);
    // The clone must keep the handler's own type and digest, since the library holds handlers
    // through the base class. The caller owns the copy, hence the unique_ptr.
    const std::unique_ptr<XSECAlgorithmHandler> copy(handler.clone());
    EXPECT_EQ(dynamic_cast<xml::AlgorithmHandler &>(*copy).digestOid(), "1.2.643.7.1.1.2.2");

    // Only the signature itself is made with the key's certificate; the reference digest
    // asks the provider without one.
    const std::string der = std::string(std::getenv("HOME")) + "/signer.der";
    // Makes a self-signed certificate just to have a real object to pass along. Its RSA key does
    // not matter, because MarkedHash makes the signature value.
    const auto made = plugin::testing::runProgram("/usr/bin/openssl",
                                                  {"req",
                                                   "-x509",
                                                   "-newkey",
                                                   "rsa:2048",
                                                   "-nodes",
                                                   "-keyout",
                                                   std::string(std::getenv("HOME")) + "/signer.key",
                                                   "-subj",
                                                   "/CN=s",
                                                   "-outform",
                                                   "DER",
                                                   "-out",
                                                   der});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    std::ifstream file(der, std::ios::binary);
    const auto signer = boost::make_shared<ssl::Certificate>(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    const Initialised initialised(provider);
    sign(document, xml::gost2012_256SignatureUri, xml::gost2012_256DigestUri, signer);
    // The reference is digested first, since the signed data contains that digest, and the
    // signature comes second. Exactly two requests also show that the direct handler calls above
    // asked the provider for nothing.
    ASSERT_EQ(provider->requests.size(), 2U);
    EXPECT_FALSE(provider->requests[0].certificate);
    EXPECT_EQ(provider->requests[1].certificate, signer.get());
}

TEST(AlgorithmHandler, NullProviderIsRefused)
{
    // FAIL leaves the test at once when nothing is thrown. An exception of another type passes
    // this handler and is reported by the framework as a failure.
    try {
        xml::initializeXmlSignature(nullptr);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30034);
    }
}

TEST(AlgorithmHandler, AHashThatMadeNoSignatureFailsTheSigning)
{
    // The plain fake's hashes digest but never sign.
    auto provider = boost::make_shared<xml::testing::FakeProvider>();
    provider->makeHash = [](const std::string &) {
        return boost::make_shared<xml::testing::OpenSslHash>("2.16.840.1.101.3.4.2.1");
    };
    const Initialised initialised(provider);
    const auto document = parse(source);
    // The digest of the reference still succeeds here, so the error has to come from the signature
    // step. It travels out through sign, whose owner object releases the signature on the way.
    try {
        sign(document, xml::gost2012_256SignatureUri, xml::gost2012_256DigestUri);
        ADD_FAILURE() << "signed without a signature";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30036);
    }
}
