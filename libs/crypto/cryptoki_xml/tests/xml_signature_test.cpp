// XML signatures with token keys: the four sub-types signed by the soft token, checked by the
// XML layer with openssl's GOST code, by the lxml and openssl checker and by xmllint's
// canonical form; the refusals, the token factory's "xmldsig" column.
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/hash.h"
#include "crypto/cryptoki/signature_creator.h"
#include "crypto/cryptoki/signature_factory.h"
#include "crypto/cryptoki_xml/register_xml_signatures.h"
#include "crypto/cryptoki_xml/xml_signature_creator.h"
#include "crypto/ssl/certificate.h"
#include "fixtures.h"
#include "gost_signer.h"
#include "shared/base64.h"
#include "shared/path_registry.h"
#include "signing/pin_person.h"
#include "token_fixture.h"
#include "tsp_responder.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/verify_xml_signatures.h"
#include "xml/xml_dsign/xades_t.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace orvalen::plugin;
using PinPerson = cryptoki::testing::Person;
using cryptoki::testing::TestToken;
using softtoken::testing::userPin;

namespace {

const char *const exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const enveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const smev = "urn://smev-gov-ru/xmldsig/transform";

// "подпись" in Windows-1251 and in UTF-8.
const std::string cp1251Word = "\xEF\xEE\xE4\xEF\xE8\xF1\xFC";
const std::string utf8Word = "подпись";

// The word's bytes are not valid UTF-8, so the document can be read correctly just by honouring
// its declared encoding. The body and meta are siblings, which lets a signature be placed in meta
// without touching the signed body.
const std::string cp1251Document = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                                   "<doc xmlns:m=\"urn:m\"><m:body Id=\"part\"><m:text>"
                                   + cp1251Word + "</m:text></m:body><meta/></doc>";

crypto::format::Signature xmlRequest(const std::string &type)
{
    crypto::format::Signature request;
    request.type = "xmldsig";
    request.xml.type = type;
    return request;
}

// The error's numeric code, or -1 when the exception is not of the asked type. The pointer must
// hold an exception, because rethrowing an empty one is undefined.
template <class Error>
int codeOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.code().value();
    } catch (...) {
        return -1;
    }
}

// The text for assertion messages, under the same condition as codeOf: the pointer must hold an
// exception.
std::string describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return error.what();
    } catch (...) {
        return "unknown";
    }
}

// The text between the first open mark and the next close mark after it, empty when either is
// missing. For "<a>x</a>" with "<a>" and "</a>", the start is 0, the text begins at 3, the close
// mark is found at 4, and one character is returned.
std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    const auto start = text.find(open);
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + open.size();
    const auto end = text.find(close, from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// Gives each test its own token in slot 0, a trace of the library calls made on it, and helpers
// that sign through the real PIN dialog. The tests judge the result twice: by the document that
// comes out and by the calls in the trace.
class TokenXml : public cryptoki::testing::TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        const auto config = PathRegistry::userConfigFile();
        boost::filesystem::create_directories(config.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the whole
        // configuration is on disk before the token module below is made.
        std::ofstream(config.string(), std::ios::binary | std::ios::trunc)
            << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
            << R"("category":"orvalen.plugin"}})";
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        trace = work() + "/trace";
        traceTo(trace);
        // The factory test depends on this, as it asks the token signature factory for "xmldsig".
        // The other tests call makeXmlCreator directly.
        cryptoki::registerXmlSignatures();
    }

    void TearDown() override
    {
        // The token module was built on the base fixture's session, so it has to go before the
        // base takes that down.
        token.reset();
        TokenTest::TearDown();
    }

    /// A GOST key and its certificate, made by openssl and put on the token.
    xml::testing::SignerFiles importSigner(const std::string &name, const std::string &algorithm)
    {
        auto files = xml::testing::makeSigner(name, algorithm);
        // Key and certificate are stored under the same id, the signer's name. The private key is
        // later looked up by the id of the matching public key, so the pair has to agree. Only the
        // key import is given the user PIN.
        admin({"import-key", "--slot", "0", "--key", files.key, "--id", name},
              std::string(userPin) + "\n");
        admin({"import-cert", "--slot", "0", "--cert", files.certificatePem, "--id", name});
        return files;
    }

    // Asks the module afresh on each call and expects exactly one device. With none, the test is
    // marked as failed and null is returned.
    boost::shared_ptr<cryptoki::Device> device() const
    {
        const auto devices = token->devices();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : *devices.begin();
    }

    /// The token's own certificate object of the signer.
    boost::shared_ptr<crypto::ICertificate> tokenCertificate(const std::string &der) const
    {
        // The match is on the complete DER bytes, so two certificates for the same key are told
        // apart.
        for (const auto &held : token->certificates(*device())) {
            if (held->encoded() == der) {
                return held;
            }
        }
        ADD_FAILURE() << "the certificate is not on the token";
        return nullptr;
    }

    /// Signs on a worker thread while a person types `pins` into the PIN dialogs.
    std::string sign(const crypto::SignatureFactory::Creator &creator,
                     const boost::shared_ptr<crypto::ICertificate> &certificate,
                     const std::string &document,
                     std::vector<std::string> pins,
                     std::exception_ptr &failure)
    {
        // The PINs are typed in the order given. An empty list means that a dialog, should one
        // open, is cancelled and the signing fails with 20003.
        PinPerson person(std::move(pins));
        std::unique_ptr<std::stringstream> result;
        std::atomic<bool> done{false};
        // The signing must not run on the GUI thread, because the PIN dialog needs that thread to
        // answer. So it goes to a worker, while the test's thread keeps spinning below.
        std::thread worker([&] {
            try {
                std::istringstream input(document);
                result = creator(certificate, input);
            } catch (...) {
                // An exception that left the thread function would end the process, so it is
                // carried over to the caller instead.
                failure = std::current_exception();
            }
            // Reached after success and after failure alike; otherwise a refused signature would
            // keep the loop below spinning until its patience runs out.
            done = true;
        });
        cryptoki::testing::spinUntil([&] { return done.load(); }, cryptoki::testing::patienceMs);
        // After the join, the result and the failure belong to this thread alone and can be read
        // without a lock.
        worker.join();
        // No result becomes an empty string, which is what the refusal tests compare with.
        return result ? result->str() : std::string();
    }

    /// The trace lines that name `function`.
    std::vector<std::string> traced(const std::string &function) const
    {
        std::vector<std::string> found;
        for (const auto &line : lines(trace)) {
            // The blanks on both sides make the name match as a whole word: a search for C_Sign
            // does not count the C_SignInit lines.
            if (line.find(" " + function + " ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    /// The verdicts of the XML layer with openssl's GOST code as the checking provider.
    static std::vector<xml::SignatureInfo> verdicts(const std::string &signed_,
                                                    const xml::testing::SignerFiles &files)
    {
        // The check runs without the token, and its provider is given the files of this one
        // signer.
        std::istringstream in(signed_);
        xml::XmlDocument document(in);
        return xml::verifyXmlSignatures(document, xml::testing::commandProvider({&files}));
    }

    std::unique_ptr<TestToken> token;
    std::string trace;
};

// Runs each sub-type through the token, for both key lengths and for both kinds of certificate
// object. It checks the encoding of the output, the verdict of the XML layer and, where possible,
// that of an independent checker. Each signature is then damaged to show that the verdict really
// depends on its value.
TEST_F(TokenXml, EachSubTypeSignedOnTheTokenVerifiesAndComesOutInUtf8)
{
    const auto gost256 = importSigner("signer256", "gost2012_256");
    const auto gost512 = importSigner("signer512", "gost2012_512");

    // The empty sub-type has no context of its own, so canonicalization, transforms and key
    // information all have to be set here.
    auto own = xmlRequest("");
    own.xml.canonicalization = exclusive;
    own.xml.transforms = {enveloped, exclusive};
    own.xml.addKeyInfo = "true";
    auto smevRequest = xmlRequest("detached");
    // The body is signed and the signature goes into meta, outside the signed element, so this
    // request needs no enveloped transform.
    smevRequest.xml.elementToSignXPath = "//m:body";
    smevRequest.xml.signToElementXPath = "//meta";

    struct Case
    {
        const char *name;
        crypto::format::Signature request;
        const xml::testing::SignerFiles *signer;
        bool tokenObject; ///< the token's certificate object, else a plain one
        bool independent; ///< the lxml and openssl checker knows all its transforms
    };

    const Case cases[] = {
        {"own context", own, &gost256, false, true},
        {"gost", xmlRequest("gost"), &gost256, false, true},
        {"gost 512", xmlRequest("gost"), &gost512, true, true},
        {"smev", smevRequest, &gost256, false, false},
        {"xades", xmlRequest("xades"), &gost256, true, true},
        {"xades, plain certificate", xmlRequest("xades"), &gost512, false, true},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        const auto creator = cryptoki::makeXmlCreator(device(), each.request);
        // Either kind must lead to a signature by the token: the creator uses the given object for
        // its usage and its encoded bytes, then signs through a token certificate that it makes
        // from those bytes.
        const auto certificate = each.tokenObject
                                     ? tokenCertificate(each.signer->der)
                                     : boost::make_shared<ssl::Certificate>(each.signer->der);
        std::exception_ptr failure;
        const std::string made = sign(*creator, certificate, cp1251Document, {userPin}, failure);
        // The streamed values are evaluated just when the assertion fails, so codeOf and describe
        // are not called with an empty pointer.
        ASSERT_FALSE(failure) << codeOf<exception::Exception>(failure) << " " << describe(failure);
        // A reverse search limited to position 0 finds the text at the very start or not at all,
        // so this tests the beginning of the document.
        EXPECT_EQ(made.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"", 0), 0u) << made;
        // The word has to be present in UTF-8 and absent in Windows-1251: a changed declaration
        // over unconverted bytes would fail here.
        EXPECT_NE(made.find(utf8Word), std::string::npos);
        EXPECT_EQ(made.find(cp1251Word), std::string::npos);

        const auto results = verdicts(made, *each.signer);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results.front().valid);
        if (each.independent) {
            const auto checked = xml::testing::checkXmldsig(made);
            EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
        }
        // A signature value that is not the key's fails both checks.
        std::string broken = made;
        // The opening tag has 19 characters, so this is the position of the first character of the
        // value. Swapping A for B, and anything else for A, changes it in every case.
        const auto value = broken.find("<ds:SignatureValue>") + 19;
        broken[value] = broken[value] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(verdicts(broken, *each.signer).front().valid);
    }
    // Every signature was made on the token, in sessions that were all closed again.
    EXPECT_EQ(traced("C_SignInit").size(), std::size(cases));
    EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
}

// The token's signatures come out in UTF-8: characters beyond the BMP of a windows-1251
// document come out as themselves, and the signature holds for the host and the checker.
TEST_F(TokenXml, CharactersBeyondTheBmpOfAWindows1251DocumentComeOutAsThemselves)
{
    const auto signer = importSigner("signer", "gost2012_256");
    const auto creator = cryptoki::makeXmlCreator(device(), xmlRequest("gost"));
    // Windows-1251 has no codes for these characters, so the input can hold them just as character
    // references. They stand both in an attribute and in text, because the two are written out by
    // different rules. U+10FFFF is the last code point there is.
    const std::string document = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                                 "<r a=\"&#x1F600;\">&#x1F600;"
                                 + cp1251Word + "&#x10FFFF;</r>";
    std::exception_ptr failure;
    const std::string made = sign(
        *creator, boost::make_shared<ssl::Certificate>(signer.der), document, {userPin}, failure);
    ASSERT_FALSE(failure) << codeOf<exception::Exception>(failure) << " " << describe(failure);
    // The expected text runs from the opening tag to the next "<", so a lost, doubled or still
    // escaped character anywhere in between breaks the match.
    EXPECT_NE(made.find("<r a=\"\U0001F600\">\U0001F600" + utf8Word + "\U0010FFFF<"),
              std::string::npos)
        << made;
    const auto results = verdicts(made, signer);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().valid);
    const auto checked = xml::testing::checkXmldsig(made);
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
}

// Recomputes both values of a signature with outside tools: first the digest of the document, then
// the signature value over SignedInfo. An error shared by the project's signing and checking code
// would show up here, though its own verdicts agree.
TEST_F(TokenXml, TheDigestOfAWholeDocumentIsOpensslsOverXmllintsExclusiveForm)
{
    const auto signer = importSigner("signer", "gost2012_256");
    const auto creator = cryptoki::makeXmlCreator(device(), xmlRequest("gost"));
    std::exception_ptr failure;
    const std::string made = sign(*creator,
                                  boost::make_shared<ssl::Certificate>(signer.der),
                                  cp1251Document,
                                  {userPin},
                                  failure);
    ASSERT_FALSE(failure);
    // The unsigned input serves for the comparison, because the enveloped transform takes the
    // signature out again before the digest is made.
    const std::string original = writeFile("original.xml", cp1251Document);
    // Canonical XML is always UTF-8, so the digest below is over UTF-8 bytes even though this file
    // is in Windows-1251.
    const auto canonical =
        orvalen::plugin::testing::runProgram("/usr/bin/xmllint", {"--exc-c14n", original});
    ASSERT_EQ(canonical.exitCode, 0) << canonical.errors;
    const std::string digest = openssl({"dgst", "-md_gost12_256", "-binary"}, canonical.output);
    EXPECT_EQ(between(made, "<ds:DigestValue>", "</ds:DigestValue>"), base64::encode(digest));

    // The signature value over SignedInfo's exclusive form, in openssl's byte order.
    const std::string signedFile = writeFile("signed.xml", made);
    // The element is taken from the signed document, so its exclusive form has the namespaces it
    // had when it was signed. It is found by local name, which leaves the prefix out of it.
    const auto infoForm = orvalen::plugin::testing::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys; from lxml import etree\n"
         "info = etree.parse(sys.argv[1]).xpath(\"//*[local-name()='SignedInfo']\")[0]\n"
         "sys.stdout.buffer.write(etree.tostring(info, method='c14n', exclusive=True))",
         signedFile});
    ASSERT_EQ(infoForm.exitCode, 0) << infoForm.errors;
    // In this form pkeyutl expects a ready digest and not the message, so the hashing is a step of
    // its own.
    const std::string infoDigest =
        writeFile("info.digest", openssl({"dgst", "-md_gost12_256", "-binary"}, infoForm.output));
    const std::string value =
        base64::decode(between(made, "<ds:SignatureValue>", "</ds:SignatureValue>"));
    const std::string valueFile = writeFile("value.bin", value);
    const auto verified = opensslResult({"pkeyutl",
                                         "-verify",
                                         "-certin",
                                         "-inkey",
                                         signer.certificatePem,
                                         "-in",
                                         infoDigest,
                                         "-sigfile",
                                         valueFile});
    EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos)
        << verified.output << verified.errors;
}

// Covers four refusals: no place for the signature, nothing to sign, a malformed document and a
// certificate with the wrong usage. Each must raise its own code, and the trace at the end must
// show that the token was neither logged in nor asked to sign.
TEST_F(TokenXml, RefusalsComeBeforeTheTokenSigns)
{
    const auto signer = importSigner("signer", "gost2012_256");
    const auto certificate = boost::make_shared<ssl::Certificate>(signer.der);
    // This request finds the element to sign but no place for the signature. The next one fails a
    // step earlier, on the element itself, so the two codes cannot be mixed up.
    auto noSignTo = xmlRequest("detached");
    noSignTo.xml.elementToSignXPath = "//m:body";
    noSignTo.xml.signToElementXPath = "//nowhere";
    auto noElement = xmlRequest("detached");
    noElement.xml.elementToSignXPath = "//nothing";

    struct Case
    {
        const char *name;
        crypto::format::Signature request;
        std::string document;
        int code;
    };

    // In the last document, "open" is still open when "doc" is closed, so it is not well-formed
    // and reading fails before any element is looked for.
    const Case cases[] = {
        {"signTo selects nothing", noSignTo, cp1251Document, 30027},
        {"elementToSign selects nothing", noElement, cp1251Document, 30028},
        {"malformed document", xmlRequest("gost"), "<doc><open></doc>", 31006},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        const auto creator = cryptoki::makeXmlCreator(device(), each.request);
        std::exception_ptr failure;
        // No PINs are supplied. If a refusal came too late, the dialog would open and be
        // cancelled, and the code would be 20003 instead of the expected one.
        EXPECT_EQ(sign(*creator, certificate, each.document, {}, failure), "");
        EXPECT_EQ(codeOf<exception::Exception>(failure), each.code);
    }
    // Without digitalSignature: 30029.
    auto unusable = xml::testing::makeSigner("unusable", "gost2012_256");
    // Makes a second certificate for the same key, whose only usage is keyEncipherment. It is not
    // put on the token, as the refusal has to come from the certificate alone.
    const std::string pem = openssl({"req",
                                     "-x509",
                                     "-new",
                                     "-key",
                                     unusable.key,
                                     "-subj",
                                     "/CN=unusable",
                                     "-md_gost12_256",
                                     "-days",
                                     "2",
                                     "-addext",
                                     "keyUsage=critical,keyEncipherment"});
    // The certificate object is built from DER, while openssl wrote PEM above.
    const std::string der = openssl({"x509", "-outform", "DER"}, pem);
    const auto creator = cryptoki::makeXmlCreator(device(), xmlRequest("gost"));
    std::exception_ptr failure;
    sign(*creator, boost::make_shared<ssl::Certificate>(der), cp1251Document, {}, failure);
    EXPECT_EQ(codeOf<exception::Exception>(failure), 30029);

    // The trace covers the whole test, so these two lines speak for all four refusals at once.
    EXPECT_TRUE(traced("C_Login").empty());
    EXPECT_TRUE(traced("C_Sign").empty());
}

// Here the request is valid and the prompt does open, but nobody types a PIN. The dialog's own
// error has to reach the caller unchanged, and no login may be tried.
TEST_F(TokenXml, ACancelledPinDialogSignsNothing)
{
    const auto signer = importSigner("signer", "gost2012_256");
    const auto creator = cryptoki::makeXmlCreator(device(), xmlRequest("gost"));
    std::exception_ptr failure;
    EXPECT_EQ(sign(*creator,
                   boost::make_shared<ssl::Certificate>(signer.der),
                   cp1251Document,
                   {},
                   failure),
              "");
    EXPECT_EQ(codeOf<exception::Exception>(failure), 20003);
    EXPECT_TRUE(traced("C_Login").empty());
    EXPECT_TRUE(traced("C_Sign").empty());
    // The prompt works on an open session, so one exists by the time of the cancellation. Equal
    // counts show that it is closed when the exception passes through.
    EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
}

// Fills the creator argument of the transformer call below. It answers null, so a stamped document
// can come just from the signature already in the stream.
class NoCreator final : public crypto::SignatureFactory::Creator
{
public:
    std::unique_ptr<std::stringstream> operator()(const boost::shared_ptr<crypto::ICertificate> &,
                                                  std::istream &) const override
    {
        return nullptr;
    }
};

// Signs first and stamps afterwards, as two separate steps. The stamp comes from a local
// responder, and the test checks that the signature survives the addition, that the token covers
// the right bytes and that an unsuitable address is refused.
TEST_F(TokenXml, XadesSignedOnTheTokenGetsItsTimeStampFromTheService)
{
    namespace ssltest = orvalen::plugin::testing::ssl;
    const auto signer = importSigner("signer", "gost2012_256");
    auto request = xmlRequest("xades");
    // For the "xades" sub-type, this also switches on the XAdES-T form in the signature's context.
    request.timestamp.require = "true";
    const auto creator = cryptoki::makeXmlCreator(device(), request);
    std::exception_ptr failure;
    const std::string made =
        sign(*creator, tokenCertificate(signer.der), cp1251Document, {userPin}, failure);
    ASSERT_FALSE(failure) << describe(failure);

    ssltest::TspResponder responder;
    // Each call stamps the same signed document anew, so the refusal at the end can reuse it
    // without another PIN.
    const auto stamp = [&](const std::string &url) {
        const ssl::cadest::xmldsig::Transformer transformer(url, ssltest::fixture("trusted.pem"));
        std::istringstream stream(made);
        return transformer(NoCreator(), stream)->str();
    };
    std::string stamped;
    // The exception is caught here so that its text lands in the failure message. FAIL then leaves
    // the test, as the checks below need a stamped document.
    try {
        stamped = stamp(responder.url());
    } catch (const std::exception &error) {
        FAIL() << error.what();
    }
    EXPECT_EQ(responder.requests, 1);
    // The open mark begins at the element's local name, so whatever prefix was written does not
    // matter. The text ends at the next closing tag.
    const std::string token = base64::decode(between(stamped, "EncapsulatedTimeStamp>", "</"));
    ASSERT_FALSE(token.empty()) << stamped;
    // A signature time stamp is an unsigned property in XAdES, so adding it must leave the
    // existing signature valid.
    const auto checked = xml::testing::checkXmldsig(stamped);
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;

    // The time stamp covers the exclusive form of SignatureValue.
    const std::string stampedFile = writeFile("stamped.xml", stamped);
    const std::string tokenFile = writeFile("token.der", token);
    const std::string valueFile = work() + "/value.c14n";
    // Writes the canonical bytes to a file, because the check below hashes a file. The value
    // element is serialised from the stamped document, with the namespaces in force there.
    const auto c14n = orvalen::plugin::testing::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys; from lxml import etree\n"
         "doc = etree.parse(sys.argv[1])\n"
         "value = doc.xpath(\"//*[local-name()='SignatureValue']\")[0]\n"
         "open(sys.argv[2], 'wb').write(etree.tostring(value, method='c14n', exclusive=True))",
         stampedFile,
         valueFile});
    ASSERT_EQ(c14n.exitCode, 0) << c14n.errors;
    // With -data, openssl hashes the file itself and compares the outcome with the imprint in the
    // stamp. The -token_in switch is needed because the XML holds the bare token and not the
    // service's whole response.
    const auto verified = ssltest::openssl({"ts",
                                            "-verify",
                                            "-data",
                                            valueFile,
                                            "-in",
                                            tokenFile,
                                            "-token_in",
                                            "-CAfile",
                                            ssltest::fixture("ca.pem")});
    EXPECT_EQ(verified.exitCode, 0) << verified.output << verified.errors;

    // A service address that is not http(s) is refused without a request.
    try {
        stamp("ftp://127.0.0.1/tsp");
        ADD_FAILURE() << "no error";
    } catch (const exception::Exception &error) {
        EXPECT_EQ(error.code().value(), 20014);
    }
    // The count is still the 1 from the successful stamp.
    EXPECT_EQ(responder.requests, 1);
}

// Takes the library away from a device and expects the same code from three users of it: the XML
// creator, the CMS creator and the hash.
TEST_F(TokenXml, ADeviceWhoseTokenHasNoLibraryRaises30043)
{
    const auto signer = importSigner("signer", "gost2012_256");
    const auto certificate = boost::make_shared<ssl::Certificate>(signer.der);
    // A copy is changed, so the device that the token module handed out keeps its token.
    auto orphan = boost::make_shared<cryptoki::Device>(*device());
    orphan->token = nullptr;
    const auto xml = cryptoki::makeXmlCreator(orphan, xmlRequest("gost"));
    const cryptoki::binary::attached::Creator cms(orphan, {});
    // Both creators go through the same loop by their common base. The casts give the list a
    // single element type, without which it could not be deduced.
    for (const crypto::SignatureFactory::Creator *creator :
         {static_cast<const crypto::SignatureFactory::Creator *>(xml.get()),
          static_cast<const crypto::SignatureFactory::Creator *>(&cms)}) {
        // Declared inside the loop, so the failure of the first creator cannot pass for one of the
        // second.
        std::exception_ptr failure;
        EXPECT_EQ(sign(*creator, certificate, cp1251Document, {}, failure), "");
        EXPECT_EQ(codeOf<exception::Exception>(failure), 30043);
    }
    // The hash is not a signature creator, so it cannot go through sign and gets its own call and
    // catch.
    cryptoki::Hash hash(orphan, nullptr, "1.2.643.7.1.1.2.2");
    std::istringstream data("data");
    try {
        hash.create(data);
        ADD_FAILURE() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30043);
    }
}

// Checks what the factory makes of a request, without signing anything: which sub-types exist,
// which request fields reach the context and when a time stamp transformer is made. No PIN is
// needed, because making a creator does not touch the key.
TEST_F(TokenXml, TheFactoryServesXmlSubTypesAndTimeStamps)
{
    using Transforms = std::set<std::string>;

    struct Case
    {
        const char *type;
        const char *xmlType;
        const char *require;
        const char *tsaUrl;
        int code;         ///< of the factory or of its creator; 0 when both are made
        bool timestamped; ///< a XAdES-T transformer
        bool xades;       ///< XAdES properties in the creator's context
        bool xadesT;
        Transforms transforms;
    };

    // The table fixes some easily missed rules. "true", "1" and "TRUE" ask for a time stamp, while
    // "yes", "no" and an empty value do not. Type names are case-sensitive, so "XMLDSIG" and
    // "XAdES" give 30009. With an empty sub-type, asking for a stamp turns on the XAdES properties
    // but not XAdES-T; with "gost" it turns on neither.
    const Case cases[] = {
        {"xmldsig", "", "", "", 0, false, false, false, {"urn:own"}},
        {"xmldsig", "", "true", "", 0, true, true, false, {"urn:own"}},
        {"xmldsig",
         "gost",
         "1",
         "http://127.0.0.1:1/tsp",
         0,
         true,
         false,
         false,
         {enveloped, exclusive}},
        {"xmldsig", "detached", "no", "", 0, false, false, false, {exclusive, smev}},
        {"xmldsig", "xades", "TRUE", "", 0, true, true, true, {enveloped, exclusive}},
        {"xmldsig", "xades", "yes", "", 0, false, true, false, {enveloped, exclusive}},
        {"xmldsig", "smev", "", "", 30009, false, false, false, {}},
        {"xmldsig", "XAdES", "", "", 30009, false, false, false, {}},
        {"Attached", "", "", "", 30009, false, false, false, {}},
        {"XMLDSIG", "", "", "", 30009, false, false, false, {}},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(std::string(each.type) + " " + each.xmlType + " " + each.require);
        auto request = xmlRequest(each.xmlType);
        request.type = each.type;
        request.timestamp.require = each.require;
        request.timestamp.tsaUrl = each.tsaUrl;
        // These fields are set in every case, so the checks below can tell a sub-type that takes
        // them over from one that replaces them.
        request.xml.transforms = {"urn:own"};
        request.xml.referenceNS = "wsu";
        request.xml.elementToSignXPath = "//x";
        int code = 0;
        // The factory's constructor is inside the block as well, because a refusal may come from
        // there or from making the creator, and the table does not say which.
        try {
            cryptoki::SignatureFactory factory(device(), each.type);
            FileInfo file;
            file.path = "dir/order.xml";
            // The answer is the ending alone, with neither the directory nor the name of the
            // signed file.
            EXPECT_EQ(factory.fileName(file), ".sgn.xml");
            EXPECT_FALSE(factory.validator);
            const auto creator = factory.creator(request);
            const auto *xml = dynamic_cast<const cryptoki::xmldsig::Creator *>(creator.get());
            ASSERT_NE(xml, nullptr);
            EXPECT_EQ(xml->context().transforms, each.transforms);
            EXPECT_EQ(xml->context().xades, each.xades);
            EXPECT_EQ(xml->context().xadesT, each.xadesT);
            // The empty and "detached" sub-types keep the namespace and the XPath of the request;
            // "gost" and "xades" drop them. Transforms go by a different rule: just the empty
            // sub-type keeps "urn:own".
            const bool keepsFields =
                std::string(each.xmlType).empty() || std::string(each.xmlType) == "detached";
            EXPECT_EQ(xml->context().referenceNS, keepsFields ? "wsu" : "");
            EXPECT_EQ(xml->context().elementToSignXPath, keepsFields ? "//x" : "");
            const auto transformer = factory.transformer(request);
            EXPECT_EQ(static_cast<bool>(transformer), each.timestamped);
            if (transformer) {
                const auto *stamping =
                    dynamic_cast<const ssl::cadest::xmldsig::Transformer *>(transformer.get());
                ASSERT_NE(stamping, nullptr);
                // An empty address in the table begins with the terminating NUL, so the first
                // character decides. In that case the default service is expected.
                EXPECT_EQ(stamping->url,
                          *each.tsaUrl ? std::string(each.tsaUrl)
                                       : std::string(crypto::CadesT::defaultUrl));
                EXPECT_EQ(stamping->contentType, "application/timestamp-query");
                EXPECT_EQ(stamping->timeout, 3);
            }
        } catch (const crypto::exception::CryptoException &error) {
            code = error.code().value();
        }
        // The code stays 0 when nothing was raised. A request that should have been refused but
        // was served is therefore caught here, as is the reverse.
        EXPECT_EQ(code, each.code);
    }
}

} // namespace
