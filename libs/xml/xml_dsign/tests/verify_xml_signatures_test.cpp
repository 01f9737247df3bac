/*
 * Signs small documents with test keys, alters the resulting text and checks what
 * verifyXmlSignatures says about it. The fixture makes two signers once for the suite and a new
 * provider for each test; signedText parses, signs and serialises, and verify parses that text
 * again, so the verdict rests on the serialised form. Two kinds of refusal are told apart: a part
 * that does not hold gives an entry with valid false, whereas a null provider or a repeated Id
 * that a reference names raises a CryptoException. Some tests keep the parsed document to compare
 * its content before and after checking.
 */
#include "xml/xml_dsign/verify_xml_signatures.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "dsign_test_environment.h"
#include "gost_signer.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "testing/child_process.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/uris.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <fstream>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using xml::XmlDocument;
using xml::XmlElement;

namespace {

// googletest takes ownership of the environment. Initialising this variable is what registers it,
// during static initialisation and so ahead of RUN_ALL_TESTS.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

class VerifyXmlSignaturesTest : public ::testing::Test
{
protected:
    // Runs once for the suite, so the tests share these signers and must leave them unchanged.
    // Both pointers are null until then, and SetUp uses both.
    static void SetUpTestSuite()
    {
        first = new xml::testing::SignerFiles(xml::testing::makeSigner("v1", "gost2012_256"));
        second = new xml::testing::SignerFiles(xml::testing::makeSigner("v2", "gost2012_256"));
    }

    static void TearDownTestSuite()
    {
        delete first;
        delete second;
    }

    // Built from both signers, so one provider serves signatures by either of them. It is replaced
    // before each test, so nothing changed in it carries over.
    void SetUp() override { provider = xml::testing::commandProvider({first, second}); }

    /// Signs `target` (the whole document when none) and answers the document's text.
    std::string signedText(const std::string &text,
                           const xml::testing::SignerFiles &signer,
                           const std::wstring &targetId = {},
                           bool keyInfo = true)
    {
        // Each call brackets its work with this initialisation and a Terminate, so none made here
        // is still open on return. verify below calls verifyXmlSignatures without making one.
        xml::initializeXmlSignature(provider);

        // Matches the initialisation when the signing fails too.
        struct Terminate
        {
            ~Terminate() { XSECPlatformUtils::Terminate(); }
        } const terminate;
        // Declared after the guard and therefore destroyed before it: the returned text is built
        // first, then the document goes, and Terminate runs last.
        auto document = parse(text);
        xml::SignatureContext context;
        context.transforms = {"http://www.w3.org/2000/09/xmldsig#enveloped-signature",
                              "http://www.w3.org/2001/10/xml-exc-c14n#"};
        context.addKeyInfo = keyInfo;
        // An empty targetId leaves URI="", which refers to the whole document; L"a" comes out as
        // URI="#a". Later tests search the text for exactly these spellings when they rewrite a
        // reference.
        context.referenceURI = wideToUtf8(targetId);
        // Stays unset, so the target is given by referenceURI alone. The signature goes in under
        // the root element, inside what a whole-document reference covers, which is why the
        // transforms include enveloped-signature.
        boost::optional<XmlElement> element;
        boost::optional<XmlElement> signTo = document.root();
        xml::signXml(
            document, element, signTo, boost::make_shared<ssl::Certificate>(signer.der), context);
        return document.content<std::string>();
    }

    std::vector<xml::SignatureInfo> verify(const std::string &text)
    {
        auto document = parse(text);
        return xml::verifyXmlSignatures(document, provider);
    }

    static inline xml::testing::SignerFiles *first = nullptr;
    static inline xml::testing::SignerFiles *second = nullptr;
    boost::shared_ptr<xml::testing::FakeProvider> provider;
};

} // namespace

TEST_F(VerifyXmlSignaturesTest, NoSignatureGivesNoEntryAndNoCertificateAnInvalidOne)
{
    EXPECT_TRUE(verify("<doc><a/></doc>").empty());
    // Signed without KeyInfo, the signature names no certificate to check it with. It still gets
    // its entry, with valid false and an empty signer.
    const auto results = verify(signedText("<doc><a>1</a></doc>", *first, {}, false));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0].valid);
    EXPECT_FALSE(results[0].signer);
}

TEST_F(VerifyXmlSignaturesTest, TwoSignaturesInDocumentOrderOneOfThemBroken)
{
    // Each signature refers to one element by Id, so adding the second under the root leaves the
    // digest of the first untouched. Whole-document references behave differently, as a later test
    // shows.
    std::string text = signedText(R"(<doc><a Id="a">1</a><b Id="b">2</b></doc>)", *first, L"a");
    text = signedText(text, *second, L"b");
    const auto both = verify(text);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_TRUE(both[0].valid);
    EXPECT_TRUE(both[1].valid);
    EXPECT_EQ(both[0].signer->encoded(), first->der);
    EXPECT_EQ(both[1].signer->encoded(), second->der);

    // Changes the content of b alone. The first signature covers a, so its verdict must stay true
    // while the digest of the second no longer matches.
    text.replace(text.find(">2<"), 3, ">3<");
    const auto broken = verify(text);
    ASSERT_EQ(broken.size(), 2U);
    EXPECT_TRUE(broken[0].valid);
    EXPECT_FALSE(broken[1].valid);
}

TEST_F(VerifyXmlSignaturesTest, WsSecurityTokenWinsOverKeyInfo)
{
    const std::string wsse = wideToUtf8(xml::wsseNamespace);
    const std::string wsu = wideToUtf8(xml::wsuNamespace);
    // The children are reached by position below, Header as child 0 of the root and Body as child
    // 1, so their order here matters.
    const auto envelope = [&](const std::string &token) {
        return "<Envelope><Header><wsse:Security xmlns:wsse=\"" + wsse
               + "\"><wsse:BinarySecurityToken>" + token
               + "</wsse:BinarySecurityToken></wsse:Security></Header><Body xmlns:wsu=\"" + wsu
               + "\" wsu:Id=\"body\">тело</Body></Envelope>";
    };
    // The signature is made in the document element and then moved into the header; its
    // reference covers the body only.
    const auto moved = [&](const std::string &token, const xml::testing::SignerFiles &keyInfo) {
        xml::initializeXmlSignature(provider);
        auto document = parse(envelope(token));
        xml::SignatureContext context;
        // No enveloped-signature transform is needed, because the signature lies outside Body both
        // where it is made and where it is moved to. The move therefore does not change the digest
        // of the body.
        context.transforms = {"http://www.w3.org/2001/10/xml-exc-c14n#"};
        context.addKeyInfo = true;
        context.referenceNS = "wsu";
        boost::optional<XmlElement> body = document.root().children()[1];
        boost::optional<XmlElement> signTo = document.root();
        const auto signature = xml::signXml(
            document, body, signTo, boost::make_shared<ssl::Certificate>(keyInfo.der), context);
        // Security already holds the token, so the signature, and with it the KeyInfo, now follows
        // the token in the text. The rfind below counts on that order.
        document.root().children()[0].children()[0].appendChild(signature);
        XSECPlatformUtils::Terminate();
        return document.content<std::string>();
    };

    // Signed by the first key; the KeyInfo names the second certificate, the token the first.
    std::string text = moved(base64::encode(first->der), *first);
    const std::string own = base64::encode(first->der);
    // The base64 of the first certificate stands in the token and again in KeyInfo; the last
    // occurrence is the one in KeyInfo. KeyInfo is not part of SignedInfo, so swapping the
    // certificate leaves the signature value matching, and the check succeeds only with the
    // token's certificate.
    const auto keyInfoAt = text.rfind(own);
    text.replace(keyInfoAt, own.size(), base64::encode(second->der));
    const auto results = verify(text);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].valid);
    EXPECT_EQ(results[0].signer->encoded(), first->der);

    // The token names another certificate than the signer's.
    const auto wrong = verify(moved(base64::encode(second->der), *first));
    ASSERT_EQ(wrong.size(), 1U);
    // The signing key does not belong to the certificate in the token, so the check fails. The
    // signer reported is still the token's, although KeyInfo names the certificate that would have
    // matched.
    EXPECT_FALSE(wrong[0].valid);
    EXPECT_EQ(wrong[0].signer->encoded(), second->der);
}

TEST_F(VerifyXmlSignaturesTest, ReferencesOutsideTheDocumentAreNeverResolved)
{
    // A FIFO blocks whoever opens it for reading: a verification that opened it would hang.
    const auto directory = boost::filesystem::temp_directory_path()
                           / boost::filesystem::unique_path("verify-%%%%%%%%");
    boost::filesystem::create_directories(directory);
    const std::string fifo = (directory / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // A loopback listener that would see a fetch.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back
    // into address, and the URL is built from it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    // Covers the FIFO as a file URL and as a bare path, an HTTP address, and an ordinary system
    // file.
    for (const std::string &uri : {"file://" + fifo, fifo, url, std::string("file:///etc/passwd")}) {
        std::string text = signedText("<doc><a>1</a></doc>", *first);
        // Replaces the six characters of URI="". The URI belongs to SignedInfo, so the signature
        // value stops matching whether or not anything is fetched, and a false verdict alone would
        // not show an access. The FIFO, by blocking, and the listener do that.
        text.replace(text.find("URI=\"\""), 6, "URI=\"" + uri + "\"");
        const auto results = verify(text);
        ASSERT_EQ(results.size(), 1U) << uri;
        EXPECT_FALSE(results[0].valid) << uri;
    }
    // The kernel completes a connection without accept and keeps it in the backlog, which makes
    // the listening socket readable. With a timeout of 0 poll answers at once, and a result of 0
    // means that no connection is waiting.
    pollfd poll{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&poll, 1, 0), 0) << "a connection reached the listener";
    ::close(listener);
    boost::filesystem::remove_all(directory);
}

TEST_F(VerifyXmlSignaturesTest, NullProviderIsRefused)
{
    auto document = parse("<doc/>");
    try {
        xml::verifyXmlSignatures(document, nullptr);
        // FAIL leaves the test when the call returns normally. An exception of another type is not
        // caught below and makes the test fail as well.
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30034);
    }
}

TEST_F(VerifyXmlSignaturesTest, PublicKeyHoldsTheCertificateOfTheText)
{
    const xml::PublicKey key(utf8ToWide(base64::encode(first->der)).c_str());
    ASSERT_NE(key.certificate()->asWincrypt(), nullptr);
    EXPECT_EQ(key.certificate()->encoded(), first->der);
    // clone hands over a raw pointer that the caller must delete, hence the unique_ptr. The
    // comparison below is of pointers, so the copy has to share the certificate object and not
    // merely hold an equal one.
    const std::unique_ptr<XSECCryptoKey> copy(key.clone());
    EXPECT_EQ(dynamic_cast<xml::PublicKey &>(*copy).certificate(), key.certificate());
    EXPECT_EQ(copy->getKeyType(), XSECCryptoKey::KEY_NONE);

    // Two ways to fail: text that is not base64, and base64 that decodes to bytes which are no
    // certificate. The constructor must throw for both.
    EXPECT_ANY_THROW(xml::PublicKey(L"not base64 !"));
    EXPECT_ANY_THROW(xml::PublicKey(utf8ToWide(base64::encode("no certificate")).c_str()));
}

namespace {

/// The text with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const auto at = text.find(from);
    // A search without a hit is recorded as a failure and the text comes back unchanged, so a case
    // cannot quietly test the unaltered document. ASSERT_NE would not compile here, as it returns
    // from functions without a result.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

/// The code of the CryptoException that `run` raises; 0 when it raises none.
int code(const std::function<void()> &run)
{
    // Exceptions of other types pass through to the caller, so 0 really means that nothing was
    // thrown.
    try {
        run();
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    }
    return 0;
}

/// The element text between the tags, broken into indented 64-column lines.
std::string inLines(std::string text, const std::string &tag)
{
    // Skips the tag name and its two angle brackets, so begin is the first character of the value.
    // The tag has to be present and written without attributes for the search to hit.
    const auto begin = text.find("<" + tag + ">") + tag.size() + 2;
    const auto end = text.find("</" + tag + ">", begin);
    const std::string value = text.substr(begin, end - begin);
    std::string lines = "\n";
    // The indentation alternates between four spaces and a tab with a space, so both kinds of
    // white space are tried. A value of 88 characters gives a line of 64 after the spaces and a
    // line of 24 after the tab, each ended by CRLF.
    for (std::size_t i = 0; i < value.size(); i += 64) {
        lines += (i % 128 == 0 ? "    " : "\t ") + value.substr(i, 64) + "\r\n";
    }
    return text.replace(begin, end - begin, lines + "  ");
}

} // namespace

TEST_F(VerifyXmlSignaturesTest, EachBrokenOrRefusedPartMakesTheSignatureInvalid)
{
    // The reference covers element a, and neither the signature value nor the certificate is part
    // of SignedInfo. Breaking those two into lines changes nothing that was signed, so these rows
    // must stay valid.
    const std::string text =
        signedText(R"(<doc><a Id="a">1</a><b>2</b></doc>)", *first, L"a");
    const std::string exc = "http://www.w3.org/2001/10/xml-exc-c14n#";
    // The "unknown transform" row includes the closing Transforms tag in its search text, which
    // ties the replacement to the last transform of the list. The other transform rows start at
    // the ds:Transform tag, so a different element with the same Algorithm cannot be hit instead.
    const struct
    {
        const char *name;
        std::string text;
        bool valid;
    } cases[] = {
        {"as signed", text, true},
        {"signature value in indented lines", inLines(text, "ds:SignatureValue"), true},
        {"certificate in indented lines", inLines(text, "ds:X509Certificate"), true},
        {"unknown transform",
         replaced(text, "Algorithm=\"" + exc + "\"/></ds:Transforms>",
                  "Algorithm=\"urn:unknown\"/></ds:Transforms>"),
         false},
        {"XPath transform",
         replaced(text, "<ds:Transform Algorithm=\"" + exc + "\"/>",
                  "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
                  "<ds:XPath>true()</ds:XPath></ds:Transform>"),
         false},
        {"transform without Algorithm",
         replaced(text, "<ds:Transform Algorithm=\"" + exc + "\"/>", "<ds:Transform/>"),
         false},
        {"garbage signature value",
         replaced(text, "<ds:SignatureValue>", "<ds:SignatureValue>!!garbage!!"),
         false},
        {"garbage digest value", replaced(text, "<ds:DigestValue>", "<ds:DigestValue>@@"), false},
        {"signed element changed", replaced(text, ">1<", ">9<"), false},
    };
    for (const auto &row : cases) {
        std::vector<xml::SignatureInfo> results;
        // No row may throw: a value that cannot be decoded or a transform that is refused costs
        // the signature its validity, but its entry remains.
        ASSERT_NO_THROW(results = verify(row.text)) << row.name;
        ASSERT_EQ(results.size(), 1U) << row.name;
        EXPECT_EQ(results[0].valid, row.valid) << row.name;
    }
}

TEST_F(VerifyXmlSignaturesTest, RepeatedIdsAreRefusedOnlyWhenAReferenceNamesThem)
{
    const std::string text =
        signedText(R"(<doc><a Id="a">1</a><u id="free"/><u id="free"/></doc>)", *first, L"a");
    // Values no reference names may repeat.
    const auto plain = verify(text);
    ASSERT_EQ(plain.size(), 1U);
    EXPECT_TRUE(plain[0].valid);

    // The signed element moved behind a forged copy carrying its value, as Id or id.
    for (const char *forged : {R"(<f Id="a">forged</f>)", R"(<f id="a">forged</f>)"}) {
        // The forged element goes right behind the opening doc tag, ahead of the signed one, so a
        // lookup that takes the first match would land on it. The signed element keeps its
        // content, so a digest over it would still match.
        const std::string wrapped = replaced(text, "<doc>", std::string("<doc>") + forged);
        try {
            verify(wrapped);
            // Not fatal, so the second spelling is tried even when the first is wrongly accepted.
            ADD_FAILURE() << forged;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30036) << forged;
        }
    }
}

// An element that carries its Id in several attributes (wsu:Id beside Id, or fifty of them)
// is one carrier: it signs and verifies. A second element carrying the value is refused, when
// signing and when verifying, whichever attribute it uses; so is the empty value, when a
// reference names it and two elements carry it.
TEST_F(VerifyXmlSignaturesTest, OneElementCarryingItsIdTwiceIsThatElement)
{
    const std::string wsu =
        R"(xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd")";
    std::string fifty;
    // Each attribute gets a namespace of its own, because XML forbids two attributes of the same
    // name on one element. The first round adds xmlns:p0="urn:p0" and p0:Id="a".
    for (int i = 0; i < 50; ++i) {
        fifty += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\" p"
                 + std::to_string(i) + ":Id=\"a\"";
    }

    const struct
    {
        const char *name;
        std::string carrier;
    } carriers[] = {
        {"wsu:Id and Id", "<a " + wsu + R"( wsu:Id="a" Id="a">1</a>)"},
        {"Id and id", R"(<a Id="a" id="a">1</a>)"},
        {"fifty", "<a Id=\"a\"" + fifty + ">1</a>"},
    };

    for (const auto &carrier : carriers) {
        std::string text;
        ASSERT_NO_THROW(text = signedText("<doc>" + carrier.carrier + "</doc>", *first, L"a"))
            << carrier.name;
        std::vector<xml::SignatureInfo> results;
        ASSERT_NO_THROW(results = verify(text)) << carrier.name;
        ASSERT_EQ(results.size(), 1U) << carrier.name;
        EXPECT_TRUE(results[0].valid) << carrier.name;
        // Changing the content of the carrier must break the digest, which shows that the
        // reference really led to this element.
        EXPECT_FALSE(verify(replaced(text, ">1</a>", ">2</a>"))[0].valid) << carrier.name;

        // The signed element moved behind a forged copy: refused in each attribute spelling.
        for (const std::string &forged : {std::string(R"(<f Id="a">2</f>)"),
                                          "<f " + wsu + R"( wsu:Id="a">2</f>)",
                                          std::string(R"(<f ID="a">2</f>)")}) {
            // Gives a doc with the forged f first, then an h wrapped around the genuine a, then
            // the signature. The genuine element keeps its content and attributes and merely sits
            // one level deeper.
            const std::string wrapped =
                replaced(replaced(text, "<doc>", "<doc>" + forged + "<h>"), "</a>", "</a></h>");
            EXPECT_EQ(code([&] { verify(wrapped); }), 30036) << carrier.name << forged;
            // The same two carriers are refused before a signature exists, so signing cannot pick
            // one of them silently.
            EXPECT_EQ(code([&] {
                          signedText("<doc>" + forged + carrier.carrier + "</doc>", *first, L"a");
                      }),
                      30036)
                << carrier.name << forged;
        }
    }

    // A reference to the empty value: a verdict over one carrier, refused over two.
    const std::string text = signedText(R"(<doc><a Id="a">1</a></doc>)", *first, L"a");
    // The element precedes the signature, so the first Id="a" in the text is its own, and both
    // ends of the reference become empty. The URI is signed too, so the changed text gets a false
    // verdict and, with a single carrier, no exception.
    const std::string empty =
        replaced(replaced(text, R"(Id="a")", R"(Id="")"), "URI=\"#a\"", "URI=\"#\"");
    std::vector<xml::SignatureInfo> results;
    ASSERT_NO_THROW(results = verify(empty));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0].valid);
    EXPECT_EQ(code([&] { verify(replaced(empty, "<doc>", R"(<doc><f Id="">2</f>)")); }), 30036);
}

// The library reads an XPointer reference up to the quote that ends its Id, whatever follows:
// each spelling it takes names the same Id, and a repeated Id is refused in all of them.
TEST_F(VerifyXmlSignaturesTest, RepeatedIdsAreRefusedInEverySpellingOfTheReference)
{
    // Signing writes the text of targetId behind the hash sign as it stands. For xpointer(id('a'
    // )) the attribute reads URI="#xpointer(id('a' ))", space included.
    for (const std::wstring spelling :
         {L"a", L"xpointer(id('a'))", L"xpointer(id('a' ))", L"xpointer(id('a'))x"}) {
        const std::string name = wideToUtf8(spelling);
        std::string text;
        ASSERT_NO_THROW(text = signedText(R"(<doc><a Id="a">1</a></doc>)", *first, spelling))
            << name;
        EXPECT_NE(text.find("URI=\"#" + name + "\""), std::string::npos) << text;
        const auto results = verify(text);
        ASSERT_EQ(results.size(), 1U) << name;
        EXPECT_TRUE(results[0].valid) << name;

        // Here the genuine element comes first and the added one after it, the reverse of the
        // tests above, so the refusal cannot depend on which carrier a lookup meets first.
        const std::string wrapped = replaced(
            text, R"(<doc><a Id="a">1</a>)", R"(<doc><h><a Id="a">1</a></h><a Id="a">2</a>)");
        EXPECT_EQ(code([&] { verify(wrapped); }), 30036) << name;
        EXPECT_EQ(code([&] {
                      signedText(R"(<doc><a Id="a">1</a><a Id="a">2</a></doc>)", *first, spelling);
                  }),
                  30036)
            << name;
    }
    // Forms the library refuses, or would read past the end of: no signature is made, and a
    // reference rewritten to them makes the signature invalid.
    const std::string text = signedText(R"(<doc><a Id="a">1</a></doc>)", *first, L"a");
    // In turn: double quotes around the Id, a quote that is never closed, and an expression
    // without id(). Signing answers with the same code as for a repeated Id, although one element
    // alone carries the value.
    for (const std::wstring spelling :
         {L"xpointer(id(\"a\"))", L"xpointer(id('a", L"xpointer(x)"}) {
        const std::string name = wideToUtf8(spelling);
        EXPECT_EQ(code([&] { signedText(R"(<doc><a Id="a">1</a></doc>)", *first, spelling); }),
                  30036)
            << name;
        std::string attribute;
        // A double quote inside the attribute value has to be written as an entity, or it would
        // end the URI attribute and the text would no longer be well-formed.
        for (const char c : name) {
            attribute += c == '"' ? std::string("&quot;") : std::string(1, c);
        }
        const std::string forged = replaced(text, "URI=\"#a\"", "URI=\"#" + attribute + "\"");
        std::vector<xml::SignatureInfo> results;
        // Verifying differs from signing here: an unusable reference in a finished document leads
        // to an invalid entry and not to an exception.
        ASSERT_NO_THROW(results = verify(forged)) << name;
        ASSERT_EQ(results.size(), 1U) << name;
        EXPECT_FALSE(results[0].valid) << name;
    }
}

// The references of a manifest in the signature's objects are followed by the library too.
TEST_F(VerifyXmlSignaturesTest, ManifestReferencesAreReadLikeTheOthers)
{
    const std::string text =
        signedText(R"(<doc><a Id="a">1</a><b Id="b">x</b><b Id="b">y</b></doc>)", *first, L"a");
    // The manifest goes in just before the closing Signature tag, inside an Object that the
    // reference to a does not cover. The signed parts stay as they were, so a change of the
    // verdict comes from the manifest.
    const auto withManifest = [&](const std::string &uri) {
        return replaced(text,
                        "</ds:Signature>",
                        R"(<ds:Object><ds:Manifest><ds:Reference URI=")" + uri
                            + R"("><ds:DigestMethod Algorithm="urn:ietf:params:xml:ns:cpxmlsec:)"
                              R"(algorithms:gostr34112012-256"/><ds:DigestValue>AA==)"
                              R"(</ds:DigestValue></ds:Reference></ds:Manifest></ds:Object>)"
                              R"(</ds:Signature>)");
    };
    std::vector<xml::SignatureInfo> results;
    // The text already holds two elements with the Id b. As long as no reference names them the
    // signature is valid, which is the starting point for the two checks that follow.
    ASSERT_NO_THROW(results = verify(text));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].valid);

    try {
        verify(withManifest("#xpointer(id('b' ))"));
        ADD_FAILURE() << "a repeated Id named by a manifest";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30036);
    }
    // The quote is never closed, so no repeated Id is reported for b. The signature becomes
    // invalid all the same, even though its own reference to a still holds.
    ASSERT_NO_THROW(results = verify(withManifest("#xpointer(id('b")));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0].valid);
}

TEST_F(VerifyXmlSignaturesTest, SmevBetweenTwoTransformsVerifiesAtItsPlace)
{
    xml::initializeXmlSignature(provider);
    auto document = parse(R"(<doc xmlns="urn:d" xmlns:x="urn:x"><x:a Id="a">1</x:a></doc>)");
    xml::SignatureContext context;
    // The SMEV transform has another transform on either side, so it is neither the first nor the
    // last step. The signature goes in under doc, outside x:a, so enveloped-signature has nothing
    // to take out of the signed element.
    context.transforms = {"http://www.w3.org/2001/10/xml-exc-c14n#",
                          "urn://smev-gov-ru/xmldsig/transform",
                          "http://www.w3.org/2000/09/xmldsig#enveloped-signature"};
    context.addKeyInfo = true;
    boost::optional<XmlElement> element = document.root().children()[0];
    boost::optional<XmlElement> signTo = document.root();
    xml::signXml(document, element, signTo, boost::make_shared<ssl::Certificate>(first->der), context);
    XSECPlatformUtils::Terminate();
    const auto results = verify(document.content<std::string>());
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].valid);
}

// A genuine RSA signature, made and accepted by xmlsec1, is not a GOST signature: it gets its
// entry, invalid, and nothing is raised.
TEST_F(VerifyXmlSignaturesTest, AnRsaSignatureByXmlsecIsInvalid)
{
    const auto directory = boost::filesystem::temp_directory_path()
                           / boost::filesystem::unique_path("verify-rsa-%%%%%%%%");
    boost::filesystem::create_directories(directory);
    const auto file = [&](const char *name) { return (directory / name).string(); };
    // env -u drops OPENSSL_CONF for this command, so a configuration named there has no part in
    // making the RSA key. With -nodes the key is written without a passphrase, and xmlsec1 can
    // read it without asking.
    const auto made = orvalen::plugin::testing::runProgram(
        "/usr/bin/env", {"-u", "OPENSSL_CONF", "openssl", "req", "-new", "-x509", "-newkey",
                         "rsa:2048", "-nodes", "-keyout", file("rsa.key"), "-subj", "/CN=RSA",
                         "-days", "3", "-out", file("rsa.pem")});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
    const std::string exc = "http://www.w3.org/2001/10/xml-exc-c14n#";
    // DigestValue, SignatureValue and X509Certificate are left empty for xmlsec1 to fill in when
    // it signs.
    const std::string templ =
        R"(<doc xmlns="urn:d"><data Id="d1">value</data><ds:Signature xmlns:ds=")" + ds
        + R"("><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=")" + exc
        + R"("/><ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
          R"(<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm=")"
        + ds + R"(enveloped-signature"/><ds:Transform Algorithm=")" + exc
        + R"("/></ds:Transforms><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>)"
          R"(<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo>)"
          R"(<ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature></doc>)";
    {
        // The stream is a temporary that is destroyed at the end of the statement, so the template
        // is flushed and closed before xmlsec1 opens it.
        std::ofstream(file("template.xml")) << templ;
    }
    const auto sign = orvalen::plugin::testing::runProgram(
        "/usr/bin/xmlsec1", {"--sign", "--privkey-pem", file("rsa.key") + "," + file("rsa.pem"),
                             "--output", file("signed.xml"), file("template.xml")});
    ASSERT_EQ(sign.exitCode, 0) << sign.errors;
    // With the self-signed certificate as the trusted one, xmlsec1 accepts its own output. The
    // invalid verdict further down therefore cannot be put down to a badly made document.
    const auto check = orvalen::plugin::testing::runProgram(
        "/usr/bin/xmlsec1", {"--verify", "--trusted-pem", file("rsa.pem"), file("signed.xml")});
    EXPECT_EQ(check.exitCode, 0) << check.errors;
    std::ifstream in(file("signed.xml"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::filesystem::remove_all(directory);

    std::vector<xml::SignatureInfo> results;
    ASSERT_NO_THROW(results = verify(text));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0].valid);
}

// A whole-document reference leaves out its own signature only: a second enveloped signature
// is covered by the first one's reference, so the first no longer holds, and checking leaves
// the tree as it was.
TEST_F(VerifyXmlSignaturesTest, AWholeDocumentReferenceLeavesOutItsOwnSignatureOnly)
{
    // Holds what a rewrite of the tree could easily lose: comments inside and outside the root, a
    // processing instruction, CDATA, an entity, an unused namespace and attributes out of
    // alphabetical order.
    const std::string source =
        "<?xml version=\"1.0\"?>\n<!-- c --><d:doc xmlns:d=\"urn:d\" "
        "xmlns:u=\"urn:unused\">\n  <d:a z=\"2\" a=\"1\">текст &amp; "
        "<![CDATA[<x>]]></d:a><?pi data?><!-- inner --><e xmlns=\"urn:e\"/>\n"
        "</d:doc>";
    const std::string once = signedText(source, *first);
    const auto alone = verify(once);
    ASSERT_EQ(alone.size(), 1U);
    EXPECT_TRUE(alone[0].valid);

    const std::string twice = signedText(once, *second);
    auto document = parse(twice);
    // Taken from the parsed tree and not from twice, so differences that parsing and serialising
    // bring in do not count. The document is kept here instead of calling verify, which would
    // discard it.
    const std::string before = document.content<std::string>();
    const auto results = xml::verifyXmlSignatures(document, provider);
    ASSERT_EQ(results.size(), 2U);
    // The first signature was made before the second existed, so its digest lacks it. The second
    // was made with the first in place and covers it.
    EXPECT_FALSE(results[0].valid);
    EXPECT_TRUE(results[1].valid);
    EXPECT_EQ(document.content<std::string>(), before);
}

TEST_F(VerifyXmlSignaturesTest, TheSignatureFilterPutsEverySignatureBackAtItsPlace)
{
    const std::string enveloped =
        "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
    const std::string filter =
        "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
        "<ds:XPath>not(ancestor-or-self::ds:Signature)</ds:XPath></ds:Transform>";
    std::string text =
        replaced(signedText(R"(<d:doc xmlns:d="urn:d"><d:a>1</d:a><d:b>2</d:b></d:doc>)", *first),
                 enveloped,
                 enveloped + filter);
    // A copy of the signature inside the content, whose reference names an element inside
    // it, which the filter leaves out with everything else of the copy.
    const auto start = text.find("<ds:Signature");
    const auto end = text.find("</ds:Signature>") + std::string("</ds:Signature>").size();
    std::string copy = replaced(text.substr(start, end - start), "URI=\"\"", "URI=\"#inside\"");
    copy =
        replaced(copy, "</ds:Signature>", "<ds:Object Id=\"inside\">x</ds:Object></ds:Signature>");
    // The copy lands between d:a and d:b, ahead of the original, so results[0] belongs to the copy
    // and results[1] to the original signature.
    text.insert(text.find("<d:b>"), copy);

    auto document = parse(text);
    const std::string before = document.content<std::string>();
    std::vector<xml::SignatureInfo> results;
    ASSERT_NO_THROW(results = xml::verifyXmlSignatures(document, provider));
    ASSERT_EQ(results.size(), 2U);
    // The SignedInfos were changed after signing.
    EXPECT_FALSE(results[0].valid);
    EXPECT_FALSE(results[1].valid);
    // With both verdicts false anyway, this comparison carries the test: equal text means that
    // both signatures stand where they stood, the one amid the content included.
    EXPECT_EQ(document.content<std::string>(), before);
}
