/*
 * Signs small documents with a GOST key, leaves an empty time-stamp slot in the XAdES properties,
 * and passes the text through the `Transformer`, which asks a `TspResponder` for a token and puts
 * it in the slot. The first fixture uses a creator that names no signature, so the slot is looked
 * for in the whole document; the second uses one that tells which signature was just made, which
 * matters once a document holds several. The XML signature library has to be set up with the
 * provider before anything is signed, and the signed text is what gets stamped. Results are
 * checked with lxml and openssl, apart from the code under test, and failures by error code and by
 * how many requests the responder saw.
 */
#include "xml/xml_dsign/xades_t.h"

#include "../dsign_test_environment.h"
#include "../gost_signer.h"
#include "../provided_certificate.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "fixtures.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "tsp_responder.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/made_signature.h"
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/uris.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <regex>
#include <sstream>

using namespace orvalen::plugin;
namespace plugin = orvalen::plugin;
namespace ssltest = orvalen::plugin::testing::ssl;
using Fault = ssltest::TspResponder::Fault;

namespace {

// Added during static initialisation, ahead of the tests; GoogleTest deletes the environment, not
// this code.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

// Matching on the local name spares binding a prefix for the XPath and finds the slot whatever
// prefix the writer chose.
const std::wstring slotPath =
    L"//*[local-name()='EncapsulatedTimeStamp']";

// Does not derive from `MadeSignature`, so it cannot tell which signature to stamp, and the
// transformer has to choose over the whole document. It gives no stream, since the tests pass text
// that is already signed.
class NoCreator final : public crypto::SignatureFactory::Creator
{
public:
    std::unique_ptr<std::stringstream> operator()(const boost::shared_ptr<crypto::ICertificate> &,
                                                  std::istream &) const override
    {
        return nullptr;
    }
};

// GoogleTest makes a new object for each test, so the responder's request count and fault and the
// temporary directory start afresh, while the signer is shared by the suite.
class XadesT : public ::testing::Test
{
protected:
    // The key and certificate are made once for a suite. The derived fixture inherits this
    // function, so its suite makes a signer of its own after the first suite has deleted this one.
    static void SetUpTestSuite()
    {
        signer = new xml::testing::SignerFiles(xml::testing::makeSigner("tsa256", "gost2012_256"));
    }

    static void TearDownTestSuite() { delete signer; }

    void SetUp() override
    {
        // The provider has to exist first: the library is initialised with it here, and the
        // certificates made in the tests use the same one.
        provider = xml::testing::commandProvider({signer});
        xml::initializeXmlSignature(provider);
    }

    // Ends the library's process-wide state that `SetUp` began, so the next test can begin it
    // again with its own provider.
    void TearDown() override { XSECPlatformUtils::Terminate(); }

    /// A GOST XAdES signature of a small document, with or without the time-stamp slot.
    std::string signedText(bool withSlot) const
    {
        const std::string source = R"(<doc xmlns="urn:d"><data Id="d1">значение</data></doc>)";
        xml::XmlDocument document(source.data(), static_cast<unsigned>(source.size()));
        xml::SignatureContext context;
        context.type = "gost";
        context.canonicalization = "http://www.w3.org/2001/10/xml-exc-c14n#";
        // The signature is placed inside the document it signs, so the enveloped transform has to
        // take it out before the digest; otherwise the digest would have to cover itself.
        context.transforms = {"http://www.w3.org/2000/09/xmldsig#enveloped-signature",
                              "http://www.w3.org/2001/10/xml-exc-c14n#"};
        // Puts the certificate into the signature. Stamping needs it: a text with
        // `X509Certificate` removed is refused with 30036 below.
        context.addKeyInfo = true;
        context.xades = true;
        context.xadesT = withSlot;
        boost::optional<xml::XmlElement> element;
        boost::optional<xml::XmlElement> signTo = document.root();
        const auto certificate =
            boost::make_shared<xml::testing::ProvidedCertificate>(signer->der, provider);
        // Adds the signature to `document` itself, so the text is taken from it only afterwards.
        xml::signXml(document, element, signTo, certificate, context);
        return document.content<std::string>();
    }

    // Errors leave as exceptions, which `codeOf` turns into numbers; the returned stream is the
    // whole stamped document.
    std::string stamp(const std::string &url, const std::string &input) const
    {
        const ssl::cadest::xmldsig::Transformer transformer(url,
                                                            ssltest::fixture("trusted.pem"));
        std::istringstream stream(input);
        return transformer(NoCreator(), stream)->str();
    }

    // Zero means that the call succeeded, so a test expecting a code also fails when nothing is
    // thrown. An exception of another type is not caught and fails the test by itself.
    int codeOf(const std::string &url, const std::string &input) const
    {
        try {
            stamp(url, input);
        } catch (const exception::Exception &error) {
            return error.code().value();
        }
        return 0;
    }

    // `QTemporaryDir` removes the directory with the fixture, so the files last for one test.
    std::string path(const std::string &name) const
    {
        return dir.filePath(name.c_str()).toStdString();
    }

    static xml::testing::SignerFiles *signer;
    boost::shared_ptr<xml::testing::FakeProvider> provider;
    // Counts its requests, which lets a test tell an error found before the exchange from one
    // found after it. `fault` chooses how a reply is spoilt.
    ssltest::TspResponder responder;
    QTemporaryDir dir;
};

xml::testing::SignerFiles *XadesT::signer = nullptr;

TEST_F(XadesT, TokenOverExclusiveSignatureValueFillsOnlyTheSlot)
{
    const std::string input = signedText(true);
    const std::string output = stamp(responder.url(), input);
    // One stamp is one exchange with the responder.
    EXPECT_EQ(responder.requests, 1);

    xml::XmlDocument stamped(output.data(), static_cast<unsigned>(output.size()));
    const auto slot = stamped.selectElement(slotPath);
    ASSERT_TRUE(slot);
    const std::string token = base64::decode(wideToUtf8(slot->text()));
    ASSERT_FALSE(token.empty());

    // Every other byte is the serialiser's, as before the call.
    xml::XmlDocument expected(input.data(), static_cast<unsigned>(input.size()));
    // The expected text is the input with the very token that came back set into its slot.
    // Equality then shows that nothing outside the slot changed, though the token itself cannot be
    // known beforehand.
    expected.selectElement(slotPath)->setText(slot->text());
    EXPECT_EQ(output, expected.content<std::string>());
    // The slot belongs to the unsigned properties, so the signature has to verify after stamping
    // as it did before.
    const auto checked = xml::testing::checkXmldsig(output);
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;

    // The token covers lxml's exclusive form of SignatureValue.
    xml::testing::writeBytes(path("stamped.xml"), output);
    xml::testing::writeBytes(path("token.der"), token);
    // lxml computes the canonical form independently of the code under test. It has to be the
    // exclusive one: the inclusive form of `SignatureValue` would also carry `xmlns="urn:d"`,
    // inherited from `doc`, and its hash would not match the token.
    const auto c14n = plugin::testing::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys; from lxml import etree\n"
         "doc = etree.parse(sys.argv[1])\n"
         "value = doc.xpath(\"//*[local-name()='SignatureValue']\")[0]\n"
         "open(sys.argv[2], 'wb').write(etree.tostring(value, method='c14n', exclusive=True))",
         path("stamped.xml"),
         path("value.c14n")});
    ASSERT_EQ(c14n.exitCode, 0) << c14n.errors;
    // `-data` makes openssl hash the file itself and compare the result with the token's imprint.
    // `-token_in` is needed because the slot holds a bare token, not a whole time-stamp response.
    const auto verified = ssltest::openssl({"ts",
                                                 "-verify",
                                                 "-data",
                                                 path("value.c14n"),
                                                 "-in",
                                                 path("token.der"),
                                                 "-token_in",
                                                 "-CAfile",
                                                 ssltest::fixture("ca.pem")});
    EXPECT_EQ(verified.exitCode, 0) << verified.output << verified.errors;
}

TEST_F(XadesT, MissingPartsAndRefusedReplies)
{
    const std::string withSlot = signedText(true);
    // No slot: found missing only after the exchange.
    EXPECT_EQ(codeOf(responder.url(), signedText(false)), 30036);
    // The request for the text without a slot was made; the checks below measure against this
    // count.
    EXPECT_EQ(responder.requests, 1);

    // Cuts the element out of the finished text. The ASSERT after it guards the pattern: if it
    // matched nothing, for instance after a change of prefix, the intact text would be sent
    // instead.
    const std::string noValue = std::regex_replace(
        withSlot, std::regex("<ds:SignatureValue>[^<]*</ds:SignatureValue>"), "");
    ASSERT_NE(noValue, withSlot);
    EXPECT_EQ(codeOf(responder.url(), noValue), 30036);
    const std::string noCertificate = std::regex_replace(
        withSlot, std::regex("<ds:X509Certificate>[^<]*</ds:X509Certificate>"), "");
    ASSERT_NE(noCertificate, withSlot);
    EXPECT_EQ(codeOf(responder.url(), noCertificate), 30036);
    // Still 1: a missing value or certificate is found before anything is sent.
    EXPECT_EQ(responder.requests, 1);

    // Two schemes that are not served and an address with no scheme at all, each refused before a
    // request is made.
    for (const char *url : {"ftp://127.0.0.1/tsp", "file:///etc/passwd", "tsp"}) {
        EXPECT_EQ(codeOf(url, withSlot), 20014) << url;
    }
    EXPECT_EQ(responder.requests, 1);

    // Three kinds of failure. A reply that refuses gives 20016, even when a token comes with it. A
    // token that can be read but has another nonce, another imprint or an untrusted signer gives
    // 20017. A reply without a nonce, or one that cannot be read, gives 20018.
    const std::vector<std::pair<Fault, int>> cases{
        {Fault::Rejection, 20016},
        {Fault::RejectionWithToken, 20016},
        {Fault::WrongNonce, 20017},
        {Fault::OtherImprint, 20017},
        {Fault::UntrustedTsa, 20017},
        {Fault::NoNonce, 20018},
        {Fault::Garbage, 20018},
    };
    // The fault stays set on the responder until the next round replaces it. The input is the same
    // each time, so only the reply can make the code differ.
    for (const auto &[fault, code] : cases) {
        responder.fault = fault;
        EXPECT_EQ(codeOf(responder.url(), withSlot), code) << static_cast<int>(fault);
    }
}

/// A creator that tells the signature it was shown, as the XML signature creators tell theirs.
class MadeCreator final
    : public crypto::SignatureFactory::Creator
    , public xml::MadeSignature
{
public:
    // Records the signature's place among the document's signatures, counted from 1: the tests
    // below see 1 for a lone signature and 2 for one added after another.
    explicit MadeCreator(const xml::XmlElement &signature) { rememberSignature(signature); }

    std::unique_ptr<std::stringstream> operator()(const boost::shared_ptr<crypto::ICertificate> &,
                                                  std::istream &) const override
    {
        return nullptr;
    }
};

// Inherits the signer, provider and responder, and adds signing a text that may already be signed,
// together with a creator that tells the new signature.
class XadesTOfTheSignatureMade : public XadesT
{
protected:
    struct Signed
    {
        std::string text;
        // Tells the signature by number, which keeps its meaning when the text is parsed again as
        // a new document.
        std::unique_ptr<MadeCreator> creator;
    };

    /// The document signed (once more) with XAdES properties and a time-stamp slot, the
    /// signature placed last under the document element; the creator tells that signature.
    Signed signAgain(const std::string &source) const
    {
        xml::XmlDocument document(source.data(), static_cast<unsigned>(source.size()));
        xml::SignatureContext context;
        context.type = "xades";
        // The enveloped transform takes out only the signature being made. An earlier one in the
        // source stays in the data, so changing its slot afterwards would touch what the new
        // signature covers.
        context.transforms = {"http://www.w3.org/2000/09/xmldsig#enveloped-signature",
                              "http://www.w3.org/2001/10/xml-exc-c14n#"};
        context.addKeyInfo = true;
        context.xades = true;
        context.xadesT = true;
        boost::optional<xml::XmlElement> element;
        boost::optional<xml::XmlElement> signTo = document.root();
        const auto certificate =
            boost::make_shared<xml::testing::ProvidedCertificate>(signer->der, provider);
        const xml::XmlElement signature =
            xml::signXml(document, element, signTo, certificate, context);
        // The creator has to be made while `document` is alive, because `signature` refers to an
        // element in its tree and the tree goes when the function returns.
        return {document.content<std::string>(), std::make_unique<MadeCreator>(signature)};
    }

    // Like `stamp`, but with the caller's creator, so that the same text can be stamped with and
    // without a told signature.
    std::string stampFor(const crypto::SignatureFactory::Creator &creator,
                         const std::string &input) const
    {
        const ssl::cadest::xmldsig::Transformer transformer(responder.url(),
                                                            ssltest::fixture("trusted.pem"));
        std::istringstream stream(input);
        return transformer(creator, stream)->str();
    }

    /// `openssl ts -verify` of the token in the slot of the document's signature at `index`
    /// (from 0) over lxml's exclusive form of that signature's SignatureValue.
    plugin::testing::ChildResult tokenCheck(const std::string &document, int index) const
    {
        // The file names are fixed, so each call overwrites the files of the one before.
        xml::testing::writeBytes(path("checked.xml"), document);
        // The script takes the value and the token from the same signature, so a token put in the
        // wrong slot fails the check. `index` counts from 0, unlike `madeSignature`, so the second
        // signature is 1 here and 2 there.
        const auto parts = plugin::testing::runProgram(
            "/usr/bin/python3",
            {"-c",
             "import base64, sys; from lxml import etree\n"
             "doc = etree.parse(sys.argv[1])\n"
             "signature = doc.xpath(\"//*[local-name()='Signature']\")[int(sys.argv[2])]\n"
             "value = signature.xpath(\"*[local-name()='SignatureValue']\")[0]\n"
             "token = signature.xpath(\".//*[local-name()='EncapsulatedTimeStamp']\")[0].text\n"
             "open(sys.argv[3], 'wb').write(etree.tostring(value, method='c14n', "
             "exclusive=True))\n"
             "open(sys.argv[4], 'wb').write(base64.b64decode(token))",
             path("checked.xml"),
             std::to_string(index),
             path("checked.c14n"),
             path("checked.tst")});
        // An empty slot or an index out of range makes the script fail. Its result is returned in
        // place of openssl's, so the caller sees a nonzero exit code and the script's own message.
        if (parts.exitCode != 0) {
            return parts;
        }
        return ssltest::openssl({"ts",
                                 "-verify",
                                 "-data",
                                 path("checked.c14n"),
                                 "-in",
                                 path("checked.tst"),
                                 "-token_in",
                                 "-CAfile",
                                 ssltest::fixture("ca.pem")});
    }

    /// The texts of the document's time-stamp slots, in document order.
    static std::vector<std::wstring> slotTexts(const std::string &text)
    {
        // The texts are copied out as strings because the document ends with the function. An
        // unfilled slot gives an empty string and keeps its place, so indexes match those of the
        // signatures.
        xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
        std::vector<std::wstring> found;
        for (const auto &slot :
             document.elements(L"http://uri.etsi.org/01903/v1.3.2#", L"EncapsulatedTimeStamp")) {
            found.push_back(slot.text());
        }
        return found;
    }

    /// The document with the text of its slot at `index` replaced, as the serialiser writes it.
    static std::string withSlot(const std::string &text, unsigned index, const std::wstring &token)
    {
        // Goes through the same parser and serialiser as the signed text, so a comparison with the
        // result shows differences of content and not of layout.
        xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
        document.elements(L"http://uri.etsi.org/01903/v1.3.2#", L"EncapsulatedTimeStamp")
            .at(index)
            .setText(token);
        return document.content<std::string>();
    }
};

// A document that held a signature, with an empty slot or with its own token, is signed again:
// the new signature gets the token over its own value, every other byte stays.
TEST_F(XadesTOfTheSignatureMade, TheNewSignatureIsStampedAndTheEarlierOneKept)
{
    const std::string source = R"(<doc xmlns="urn:d"><data Id="d1">значение</data></doc>)";
    const Signed once = signAgain(source);
    const std::string stampedOnce = stampFor(*once.creator, once.text);
    // The first stamp has to be good before it can serve as the earlier token below.
    ASSERT_EQ(tokenCheck(stampedOnce, 0).exitCode, 0);

    // The first round starts from a signature whose slot is still empty, the second from one that
    // already has its token. A choice of "the first slot" or "the first empty slot" would go wrong
    // in the first round.
    for (const std::string &first : {once.text, stampedOnce}) {
        const Signed twice = signAgain(first);
        // The new signature is placed last, after the earlier one, so its number is 2.
        ASSERT_EQ(twice.creator->madeSignature(), 2u);
        const std::string output = stampFor(*twice.creator, twice.text);

        const auto before = slotTexts(twice.text);
        const auto after = slotTexts(output);
        // ASSERT, because the lines below index the second slot.
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0], before[0]);
        EXPECT_TRUE(before[1].empty());
        EXPECT_FALSE(after[1].empty());
        // Index 1 is the new signature's slot. Setting its token into the text before stamping has
        // to give the output byte for byte, which also covers the earlier signature.
        EXPECT_EQ(output, withSlot(twice.text, 1, after[1]));

        const auto checked = tokenCheck(output, 1);
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
        // True in the second round only. In the first the earlier slot is still empty, and there
        // is no token to check.
        if (!after[0].empty()) {
            const auto kept = tokenCheck(output, 0);
            EXPECT_EQ(kept.exitCode, 0) << kept.output << kept.errors;
        }
    }
}

// With one signature the creator's signature is the document's: the same bytes as the
// selection over the whole document gives, up to the token itself.
TEST_F(XadesTOfTheSignatureMade, OneSignatureGivesTheBytesOfTheDocumentWideSelection)
{
    const std::string source =
        R"(<?xml version="1.0" encoding="UTF-8"?><doc xmlns="urn:d"><data>x</data></doc>)";
    const Signed once = signAgain(source);
    ASSERT_EQ(once.creator->madeSignature(), 1u);
    // Each call is an exchange of its own, so the two tokens may differ and the outputs cannot be
    // compared directly. The token from `told` is therefore set into `wide` before the comparison.
    const std::string told = stampFor(*once.creator, once.text);
    const std::string wide = stampFor(NoCreator(), once.text);
    const auto token = slotTexts(told).at(0);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(told, withSlot(wide, 0, token));
    // Also compared with the text before stamping: two outputs changed in the same wrong way would
    // still equal each other.
    EXPECT_EQ(told, withSlot(once.text, 0, token));
    const auto checked = tokenCheck(told, 0);
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
}

// A signature the creator tells that the document does not hold is not replaced by another.
TEST_F(XadesTOfTheSignatureMade, ATellingCreatorsMissingSignatureIs30036)
{
    const std::string source = R"(<doc xmlns="urn:d"><data>x</data></doc>)";
    const Signed once = signAgain(source);
    // This creator tells signature 2, while `once.text`, the input below, holds just one.
    const Signed twice = signAgain(once.text);
    try {
        // Called directly because `codeOf` stamps with a creator that tells nothing, and with that
        // one the lone signature would be chosen.
        stampFor(*twice.creator, once.text);
        ADD_FAILURE() << "no error";
    } catch (const exception::Exception &error) {
        EXPECT_EQ(error.code().value(), 30036);
    }
    // The signature is looked up before the exchange, so no token is asked for, unlike the text
    // without a slot above, which costs one request.
    EXPECT_EQ(responder.requests, 0);
}

} // namespace
