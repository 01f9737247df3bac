// The "xmldsig" column of the CryptoAPI signature factory over the CryptoAPI stand-in: the
// creators' sub-types and contexts, their refusals, and signatures checked by the XML
// validator, by the XML layer and by xmllint and openssl.
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/registry_certificate_store.h"
#include "crypto/wincrypt/signature_factory.h"
#include "crypto/wincrypt_xml/register_xml_signatures.h"
#include "crypto/wincrypt_xml/xml_signature_creator.h"
#include "crypto/wincrypt_xml/xml_signature_validator.h"
#include "fixture.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "testing/child_process.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/made_signature.h"
#include "xml/xml_dsign/xades_t.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

// Drives the XML signature creators and the validator with certificates made on the spot, and lets
// outside programs give a second opinion on the results. The first two tests look at how creators
// and the factory are built; the fixture's tests mostly go from signer() through sign() to
// validate(), with independentCheck() and referenceDigest() as the outside judges. Requests start
// from xmlRequest(), which fills the fields with decoys, so a test that wants a field empty has to
// clear it. Refusals are compared as numbers through errorOf(). Tests that install a password
// prompt hand it the address of a local counter and take the prompt away before they end.
const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char *const exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const enveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const smev = "urn://smev-gov-ru/xmldsig/transform";

// Turns a refusal into a number that can be compared: the code of a thrown exception::Exception,
// or 0 when the call returns normally. An exception of another type is not caught here and fails
// the test through gtest.
template <class Call>
int errorOf(Call call)
{
    try {
        call();
        return 0;
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
}

// The values are decoys. A sub-type that fixes a field itself must drop the one given here, and
// one that honours the field must carry it over unchanged, so a wrong copy shows in either
// direction. A "detached" request keeps "ref" and "wsu" as its reference, which is why tests that
// select the element by XPath clear both.
crypto::format::Signature xmlRequest(const std::string &type)
{
    crypto::format::Signature request;
    request.type = "xmldsig";
    request.xml.type = type;
    request.xml.canonicalization = "urn:ignored";
    request.xml.elementToSignXPath = "//ignored";
    request.xml.signToElementXPath = "//ignored-too";
    request.xml.referenceURI = "ref";
    request.xml.referenceNS = "wsu";
    request.xml.addKeyInfo = "1";
    request.xml.transforms = {"urn:own"};
    return request;
}

TEST(WincryptXmlCreators, SubTypeTableAndContexts)
{
    using Transforms = std::set<std::string>;
    auto request = xmlRequest("gost");
    auto creator = makeXmlCreator(request);
    // The cast proves which concrete class was chosen and gives access to context(). The assertion
    // after it must stop the test, because the next lines dereference the pointer.
    auto *gost = dynamic_cast<xmldsig::gost::Creator *>(creator.get());
    ASSERT_NE(gost, nullptr);
    EXPECT_EQ(gost->context().type, "gost");
    EXPECT_EQ(gost->context().canonicalization, exclusive);
    // The transforms are a std::set, so this compares membership and says nothing of the order in
    // which the request listed them. Iteration goes by string value, which puts the enveloped
    // transform before the exclusive one.
    EXPECT_EQ(gost->context().transforms, (Transforms{enveloped, exclusive}));
    // The request named "//ignored", "//ignored-too" and "ref". Finding these fields empty shows
    // that the whole-document sub-type discards them.
    EXPECT_TRUE(gost->context().elementToSignXPath.empty());
    EXPECT_TRUE(gost->context().signToElementXPath.empty());
    EXPECT_TRUE(gost->context().referenceURI.empty());
    EXPECT_TRUE(gost->context().addKeyInfo);
    EXPECT_FALSE(gost->context().xades);

    request = xmlRequest("detached");
    creator = makeXmlCreator(request);
    auto *detached = dynamic_cast<xmldsig::detached::Creator *>(creator.get());
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->context().type, "detached");
    EXPECT_EQ(detached->context().canonicalization, exclusive);
    // This sub-type fixes the canonicalization and the transforms, but takes both XPaths and the
    // reference from the request. There is no enveloped transform in the set, so the signature has
    // to stand outside the element it covers.
    EXPECT_EQ(detached->context().transforms, (Transforms{exclusive, smev}));
    EXPECT_EQ(detached->context().elementToSignXPath, "//ignored");
    EXPECT_EQ(detached->context().signToElementXPath, "//ignored-too");
    EXPECT_EQ(detached->context().referenceURI, "ref");
    EXPECT_EQ(detached->context().referenceNS, "wsu");
    EXPECT_FALSE(detached->context().xades);

    // An empty requirement must leave xadesT false and "1" must set it. The expectation derives
    // this from the first character: for "" that is the terminating zero, for "1" it is not.
    for (const char *require : {"", "1"}) {
        request = xmlRequest("xades");
        // The signing time attribute of PKCS #9, added so that the check of attributes() below has
        // something to find in the creator.
        request.attributes.insert({"1.2.840.113549.1.9.5", "UTCTime", "2020-01-02T03:04:05Z"});
        request.timestamp.require = require;
        creator = makeXmlCreator(request);
        auto *xades = dynamic_cast<xmldsig::xades::Creator *>(creator.get());
        ASSERT_NE(xades, nullptr);
        // The context's type is "detached" although the request said "xades". What sets it apart
        // from the plain detached context is the xades flag, together with the enveloped
        // transform.
        EXPECT_EQ(xades->context().type, "detached");
        EXPECT_EQ(xades->context().transforms, (Transforms{enveloped, exclusive}));
        EXPECT_TRUE(xades->context().elementToSignXPath.empty());
        EXPECT_TRUE(xades->context().xades);
        EXPECT_EQ(xades->context().xadesT, *require != 0);
        EXPECT_FALSE(xades->attributes().empty());
    }

    // Without a sub-type the request's own canonicalization, transforms and XPaths are taken as
    // they are. The context still has xades set, but a required timestamp does not turn on xadesT
    // here, unlike in the "xades" sub-type above.
    request = xmlRequest("");
    request.timestamp.require = "TRUE";
    creator = makeXmlCreator(request);
    auto *plain = dynamic_cast<xmldsig::Creator *>(creator.get());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->context().canonicalization, "urn:ignored");
    EXPECT_EQ(plain->context().transforms, (Transforms{"urn:own"}));
    EXPECT_EQ(plain->context().elementToSignXPath, "//ignored");
    EXPECT_TRUE(plain->context().addKeyInfo);
    EXPECT_TRUE(plain->context().xades);
    EXPECT_FALSE(plain->context().xadesT);
    EXPECT_TRUE(plain->attributes().empty());

    // Sub-type names are matched exactly: a different case or a leading space is refused, and
    // "smev" is the name of a transform in these tests, not of a sub-type.
    for (const char *type : {"XAdES", "Gost", "smev", " gost"}) {
        EXPECT_EQ(errorOf([&] { makeXmlCreator(xmlRequest(type)); }), 30009) << type;
    }
}

TEST(WincryptXmlCreators, FactoryColumn)
{
    // Emptying the makers first shows that "xmldsig" is refused until registerXmlSignatures() has
    // run, whatever was registered before this test. The registration is put back straight after,
    // so the rest of the test works with a filled column.
    setXmlSignatureMakers({});
    EXPECT_EQ(errorOf([] { SignatureFactory factory("xmldsig"); }), 30009);
    registerXmlSignatures();
    const SignatureFactory factory("xmldsig");
    FileInfo document;
    document.path = "/tmp/order.xml";
    // What comes back is the ending, not a whole path. A source ending in .xml keeps that as the
    // last extension, giving ".sgn.xml"; a source without an extension gives plain ".sgn".
    EXPECT_EQ(factory.fileName(document), ".sgn.xml");
    document.path = "/tmp/order";
    EXPECT_EQ(factory.fileName(document), ".sgn");
    // The column is registered by now, so this refusal comes from the spelling alone: the format
    // name is case-sensitive.
    EXPECT_EQ(errorOf([] { SignatureFactory factory("XmlDsig"); }), 30009);

    auto request = xmlRequest("xades");
    // No timestamp is required yet, so there is nothing to do after signing and the factory
    // answers null. Once a timestamp is required, the same request gives a transformer that
    // carries the request's service URL.
    EXPECT_EQ(factory.transformer(request), nullptr);
    request.timestamp.require = "1";
    request.timestamp.tsaUrl = "http://127.0.0.1:9/tsa";
    const auto transformer = factory.transformer(request);
    const auto *xadesT = dynamic_cast<const ssl::cadest::xmldsig::Transformer *>(transformer.get());
    ASSERT_NE(xadesT, nullptr);
    EXPECT_EQ(xadesT->url, "http://127.0.0.1:9/tsa");
    // The creator is a temporary that lives to the end of the full expression. That is long enough
    // to compare the cast pointer with null, but the pointer must not be kept for later.
    EXPECT_NE(dynamic_cast<xmldsig::gost::Creator *>(factory.creator(xmlRequest("gost")).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<xmldsig::Validator *>(factory.validator({}).get()), nullptr);
}

// Fixture for tests that really sign. A test gets a certificate tied to a key container, signs
// with a fresh creator and checks the text that comes out. Tests that need different signers pass
// different container names to signer().
class WincryptXmlSignatureTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        // Has to be in place before a test body runs, because signer() creates its container in
        // this provider and links the certificate to it under the same name and type.
        installProvider(kCp2012, 80);
    }

    // Creates a key container with a certificate, reads the certificate back from its DER form and
    // links it to the container, since the DER form carries no private key to sign with. The
    // defaults give a certificate the creators accept; the refusal tests change the key usage or
    // the algorithm.
    boost::shared_ptr<Certificate> signer(const std::wstring &container,
                                          const std::string &keyUsage = "digitalSignature",
                                          const std::string &algorithm = "gost2012_256",
                                          const std::string &password = {})
    {
        const std::string der = containerWithCertificate(
            utf8ToWide(kCp2012), container, 80, algorithm, "0x0A0B0C", password, keyUsage);
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. After a failure here the certificate is still returned, so later failures in the
        // same test may just follow from this one.
        EXPECT_TRUE(certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none),
                                                 container));
        return certificate;
    }

    /// A signer whose container has a password, asked by the Signal-COM provider's own
    /// prompt (the stand-in's prompt callback).
    boost::shared_ptr<Certificate> protectedSigner()
    {
        // The same name has to reach the installation, the container and the link. The container's
        // password "secret" must also stay equal to what answerPrompt() writes, or signing with
        // this certificate could not succeed.
        const std::string signalCom = "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider";
        installProvider(signalCom, 80);
        const std::string der = containerWithCertificate(utf8ToWide(signalCom),
                                                         L"locked",
                                                         80,
                                                         "gost2012_256",
                                                         "0x0808",
                                                         "secret",
                                                         "digitalSignature");
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        EXPECT_TRUE(certificate->linkToContainer(Provider(80, utf8ToWide(signalCom), boost::none),
                                                 L"locked"));
        return certificate;
    }

    // Makes a new creator for each call, so no state passes from one signature to the next. The
    // text is copied out of the returned stream before that stream is destroyed, and exceptions
    // pass through to the caller, usually errorOf().
    static std::string sign(const crypto::format::Signature &request,
                            const boost::shared_ptr<crypto::ICertificate> &certificate,
                            const std::string &document)
    {
        const auto creator = makeXmlCreator(request);
        std::istringstream in(document);
        return (*creator)(certificate, in)->str();
    }

    // A null certificate means that the caller names no signer, and an empty provider means that
    // the request names none. The tests combine the two to reach the different ways of finding a
    // provider.
    static bool validate(const boost::shared_ptr<crypto::ICertificate> &certificate,
                         const std::string &document,
                         const std::string &provider = {})
    {
        std::istringstream in(document);
        return xmldsig::Validator(provider)(certificate, in, nullptr);
    }

    /// The exit status of the lxml and openssl checker on the document: 0 when every
    /// signature holds, 1 when one fails.
    int independentCheck(const std::string &document)
    {
        const std::string file = writeFile("checked.xml", document);
        return plugin::testing::runProgram("/usr/bin/python3", {XMLDSIG_CHECKER, file}).exitCode;
    }

    /// Base64 of the GOST 2012-256 digest openssl gives of xmllint's exclusive form.
    std::string referenceDigest(const std::string &document)
    {
        // The document must be free of comments to be comparable, as xmllint keeps them in its
        // canonical form. The file's path goes into a shell command unquoted, so it must not
        // contain spaces or characters special to the shell.
        const std::string file = writeFile("covered.xml", document);
        const std::string canonical = run("xmllint --exc-c14n " + file);
        return base64::encode(openssl({"dgst", "-md_gost12_256", "-binary"}, canonical));
    }

    // Returns what the command writes to standard output. Bytes are appended by count and not as a
    // C string, so a zero byte would not cut the text short.
    static std::string run(const std::string &command)
    {
        std::string out;
        FILE *pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        char buffer[4096];
        for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        // pclose() waits for the child and gives its wait status, which is 0 for a normal exit
        // with code 0. If popen() failed, the loop above is skipped and -1 makes this check fail
        // too.
        EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command;
        return out;
    }

    // Takes the text after the first occurrence of open up to the next close: for "<a>xy</a>" with
    // "<a>" and "</", from is 3, the close stands at 5 and "xy" comes back. Without the opening
    // mark the result is empty; without the closing one it is the rest of the text, since substr()
    // cuts an overlong count at the end.
    static std::string
    between(const std::string &text, const std::string &open, const std::string &close)
    {
        const auto start = text.find(open);
        if (start == std::string::npos) {
            return {};
        }
        const auto from = start + open.size();
        return text.substr(from, text.find(close, from) - from);
    }
};

// The context is the int given to StandInSetPasswordPrompt(), so a test can tell whether it was
// asked at all. The password buffer is left untouched.
DWORD cancelPrompt(const STANDIN_PROMPT_INFO *, LPSTR, DWORD, void *context)
{
    ++*static_cast<int *>(context);
    return ERROR_CANCELLED;
}

// Counts like cancelPrompt(), but writes the password protectedSigner() gave its container.
// snprintf() keeps within the size given and ends the string with a zero.
DWORD answerPrompt(const STANDIN_PROMPT_INFO *, LPSTR password, DWORD size, void *context)
{
    ++*static_cast<int *>(context);
    std::snprintf(password, size, "%s", "secret");
    return ERROR_SUCCESS;
}

// The body is on one line, so checks can look for text such as "<o:meta/><ds:Signature" without
// white space in between. It has no comments, which lets referenceDigest() take it as it is.
// x:body has an Id of its own while o:item has none, and tests rely on both.
const char *const order =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n"
    R"(<o:order xmlns:o="urn:order" xmlns:x="urn:x"><o:item n="1">Бумага</o:item>)"
    R"(<x:body Id="b1"><x:line>A &amp; B</x:line></x:body><o:meta/></o:order>)";

TEST_F(WincryptXmlSignatureTest, GostDigestMatchesXmllintAndOpenssl)
{
    const auto certificate = signer(L"signer");
    const std::string signedXml = sign(xmlRequest("gost"), certificate, order);
    ASSERT_NE(signedXml.find("SignatureValue"), std::string::npos);
    // The signature becomes the last child of the root, directly after o:meta. The position test
    // counts on the same place.
    EXPECT_NE(signedXml.find("<o:meta/><ds:Signature"), std::string::npos) << signedXml;
    // The reference covers the document less its signature.
    EXPECT_EQ(between(signedXml, "DigestValue>", "</"), referenceDigest(order));
}

TEST_F(WincryptXmlSignatureTest, ValidatorRefusals)
{
    const auto certificate = signer(L"signer");
    // A document without a signature is an answer, false, and not an error. Malformed XML, next,
    // is reported by an exception.
    EXPECT_FALSE(validate(certificate, order)) << "no signature";
    try {
        validate(certificate, "<a><b></a>");
        ADD_FAILURE() << "malformed XML validated";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 31006);
    }
    // No certificate named, none in the signature and no provider named: nothing to check with.
    EXPECT_EQ(errorOf([&] { validate(nullptr, order); }), 30034);
    // An unknown provider name helps no more than none at all: same code as the call before. With
    // a certificate inside the signature the same wrong name does no harm, as the provider
    // fallback test shows.
    EXPECT_EQ(errorOf([&] { validate(nullptr, order, "No Such Provider"); }), 30034);
    // The provider the request names is the last resort.
    EXPECT_FALSE(validate(nullptr, order, kCp2012));
}

TEST_F(WincryptXmlSignatureTest, VerdictsOnSignedDocuments)
{
    const auto certificate = signer(L"signer");
    // Puts a copy into the personal store, from which the check without a named certificate below
    // gets its provider.
    RegistryCertificateStore("my", 0).addCertificate(*certificate);
    const std::string signedXml = sign(xmlRequest("gost"), certificate, order);
    EXPECT_TRUE(validate(certificate, signedXml));
    EXPECT_EQ(independentCheck(signedXml), 0);
    EXPECT_TRUE(validate(nullptr, signedXml)) << "provider of the personal store's copy";
    const auto other = signer(L"other");
    // The signature itself holds, as the checks above show. The verdict is false because the named
    // certificate is not the one that signed.
    EXPECT_FALSE(validate(other, signedXml)) << "another named certificate";

    std::string tampered = signedXml;
    // Lengths are in bytes: the six Cyrillic letters take twelve in UTF-8, so the size is computed
    // and not written as 6. The new word is a valid one of the same length, which leaves the
    // document well formed and changes only the digest.
    tampered.replace(tampered.find("Бумага"), std::string("Бумага").size(), "Картон");
    EXPECT_FALSE(validate(certificate, tampered));
    EXPECT_FALSE(validate(nullptr, tampered));
    EXPECT_EQ(independentCheck(tampered), 1);

    auto smevRequest = xmlRequest("detached");
    smevRequest.xml.elementToSignXPath = "//x:body";
    smevRequest.xml.signToElementXPath = "//o:meta";
    smevRequest.xml.referenceURI.clear();
    smevRequest.xml.referenceNS.clear();
    // Not passed to independentCheck(), because the checker does not know the smev transform that
    // a detached signature uses.
    EXPECT_TRUE(validate(certificate, sign(smevRequest, certificate, order)));

    // Two signatures, the second one broken: the document is not valid.
    auto second = xmlRequest("detached");
    second.xml.elementToSignXPath = "//o:item";
    second.xml.signToElementXPath = "//o:meta";
    second.xml.referenceURI.clear();
    second.xml.referenceNS.clear();
    // Gives o:item an Id of its own. The five characters n="1" are first found in o:item and not
    // in the XML declaration, where version="1.0" has a dot in place of the closing quote.
    const std::string itemWithId =
        std::string(order).replace(std::string(order).find("n=\"1\""), 5, "Id=\"i1\"");
    // The inner call signs x:body, the outer one o:item, and both signatures go into o:meta.
    // Neither reference covers o:meta, so the second signature leaves the first one valid.
    const std::string twice = sign(second, certificate, sign(smevRequest, certificate, itemWithId));
    EXPECT_TRUE(validate(certificate, twice));
    // Two signers, each valid: true with none named and with either named, false with a
    // third certificate named; one signature broken is false however it is asked.
    const std::string both = sign(second, other, sign(smevRequest, certificate, itemWithId));
    const auto third = signer(L"third");
    EXPECT_TRUE(validate(nullptr, both));
    EXPECT_TRUE(validate(certificate, both));
    EXPECT_TRUE(validate(other, both));
    EXPECT_FALSE(validate(third, both)) << "another named certificate than both signers";
    std::string bothBroken = both;
    const std::string valueOpen = "<ds:SignatureValue>";
    // The last SignatureValue belongs to the signature of the second signer. Adding the tag's
    // length gives the index of the first Base64 character.
    const auto otherValue = bothBroken.rfind(valueOpen) + valueOpen.size();
    // Swaps one Base64 letter for another: a value starting "Qm" would start "Am", and one
    // starting with 'A' gets 'B', so the character is sure to change. The text stays valid Base64,
    // and the refusal is due to the signature and not to its encoding.
    bothBroken[otherValue] = bothBroken[otherValue] == 'A' ? 'B' : 'A';
    // The first entry is a null pointer, for no certificate named. Even the first signer, whose
    // own signature is intact, gets false, since one broken signature spoils the verdict on the
    // whole document.
    for (const auto &named : {boost::shared_ptr<Certificate>(), certificate, other, third}) {
        EXPECT_FALSE(validate(named, bothBroken));
    }
    const std::string valueTag = "<ds:SignatureValue>";
    const auto lastValue = twice.rfind(valueTag) + valueTag.size();
    std::string broken = twice;
    broken[lastValue] = broken[lastValue] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(validate(certificate, broken));
    // A second whole-document signature lies inside what the first one covers: the first
    // no longer holds, for the checker too.
    const std::string plainTwice = sign(xmlRequest("gost"), certificate, signedXml);
    EXPECT_FALSE(validate(certificate, plainTwice));
    EXPECT_EQ(independentCheck(plainTwice), 1);
}

TEST_F(WincryptXmlSignatureTest, ProviderFallbackWithoutANamedCertificate)
{
    // A certificate in no store and without a sign-tool names no provider: the installed
    // provider that handles its key's algorithm checks it.
    const auto outsider = signer(L"outsider");
    const std::string signedXml = sign(xmlRequest("gost"), outsider, order);
    EXPECT_TRUE(validate(nullptr, signedXml));
    EXPECT_TRUE(validate(outsider, signedXml));
    EXPECT_TRUE(validate(nullptr, signedXml, kCp2012)) << "the provider the request names";
    // A provider name that is not installed does not end the search: the signature carries a
    // certificate, and its key's algorithm leads to an installed provider.
    EXPECT_TRUE(validate(nullptr, signedXml, "No Such Provider"));
    std::string tampered = signedXml;
    tampered.replace(tampered.find("Бумага"), std::string("Бумага").size(), "Картон");
    EXPECT_FALSE(validate(nullptr, tampered));
}

TEST_F(WincryptXmlSignatureTest, AProtectedContainersSignatureVerifiesWithoutAPrompt)
{
    const auto certificate = protectedSigner();
    int asked = 0;
    StandInSetPasswordPrompt(answerPrompt, &asked);
    const std::string signedXml = sign(xmlRequest("gost"), certificate, order);
    // At least one prompt shows that the container really is protected. The exact number is left
    // open, as the rules tested here do not depend on it.
    EXPECT_GE(asked, 1);

    asked = 0;
    // From here on a prompt would be counted and cancelled. A validation that reached for the
    // private key would therefore show in the counter, even though the certificate is linked to
    // the locked container.
    StandInSetPasswordPrompt(cancelPrompt, &asked);
    EXPECT_TRUE(validate(certificate, signedXml));
    EXPECT_EQ(asked, 0);
    StandInSetPasswordPrompt(nullptr, nullptr);
}

TEST_F(WincryptXmlSignatureTest, ASignatureWithoutItsCertificateIsNotValid)
{
    const auto certificate = signer(L"signer");
    const std::string signedXml = sign(xmlRequest("gost"), certificate, order);
    const auto from = signedXml.find("<ds:KeyInfo>");
    const auto to = signedXml.find("</ds:KeyInfo>");
    ASSERT_NE(to, std::string::npos);
    std::string bare = signedXml;
    // Cuts from the opening tag through the end of the closing one. KeyInfo is not part of
    // SignedInfo, and the enveloped transform takes the whole signature out of the digest, so
    // neither the digest nor the signature value is disturbed. What is gone is the certificate,
    // and naming the right one to the validator does not make up for it.
    bare.erase(from, to + std::string("</ds:KeyInfo>").size() - from);
    EXPECT_FALSE(validate(certificate, bare));
    // With the certificate-less one beside a valid signature, the document is not valid.
    EXPECT_FALSE(validate(certificate, sign(xmlRequest("gost"), certificate, bare)));
}

// The request's own parameters: inclusive canonicalisation of SignedInfo under a signTo that
// declares namespaces of its own, as the library and the independent checker read it.
TEST_F(WincryptXmlSignatureTest, InclusiveCanonicalizationUnderASignToWithItsOwnNamespaces)
{
    const auto certificate = signer(L"signer");
    const std::string document =
        R"(<o:order xmlns:o="urn:order"><o:item>1</o:item>)"
        R"(<w:wrap xmlns:w="urn:wrap" xmlns:q="urn:q" q:a="1"/></o:order>)";
    auto request = xmlRequest("");
    // Inclusive canonicalization writes the namespaces in scope from the ancestors into
    // SignedInfo, here those of o, w and q, while the exclusive form keeps those visibly used.
    // Signing and checking agree only if both canonicalize SignedInfo at its final place, inside
    // w:wrap.
    request.xml.canonicalization = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    request.xml.transforms = {enveloped, exclusive};
    request.xml.elementToSignXPath.clear();
    // Matching by local name needs no prefix, and w is declared on the wanted element itself and
    // not on the root.
    request.xml.signToElementXPath = "//*[local-name()='wrap']";
    request.xml.referenceURI.clear();
    request.xml.referenceNS.clear();
    const std::string signedXml = sign(request, certificate, document);
    EXPECT_NE(signedXml.find("REC-xml-c14n-20010315"), std::string::npos) << signedXml;
    // The signature went into w:wrap, which was an empty element before, directly after its start
    // tag.
    EXPECT_NE(signedXml.find("q:a=\"1\"><ds:Signature"), std::string::npos) << signedXml;
    EXPECT_TRUE(validate(certificate, signedXml));
    EXPECT_EQ(independentCheck(signedXml), 0);
}

// XPath misses are found before the key is used: a protected container asks nothing. A
// cancelled password prompt is the user's cancellation.
TEST_F(WincryptXmlSignatureTest, MissesAskNoPasswordAndACancelledPromptIsCancellation)
{
    const auto certificate = protectedSigner();
    auto missingElement = xmlRequest("detached");
    missingElement.xml.elementToSignXPath = "//o:nothing";
    missingElement.xml.signToElementXPath.clear();
    auto missingParent = xmlRequest("detached");
    missingParent.xml.elementToSignXPath = "//x:body";
    missingParent.xml.signToElementXPath = "//o:nowhere";

    int asked = 0;
    // This prompt would supply the right password, so a key used too early would not change the
    // error codes below. The counter is what gives it away.
    StandInSetPasswordPrompt(answerPrompt, &asked);
    EXPECT_EQ(errorOf([&] { sign(missingElement, certificate, order); }), 30028);
    EXPECT_EQ(errorOf([&] { sign(missingParent, certificate, order); }), 30027);
    EXPECT_EQ(asked, 0);

    StandInSetPasswordPrompt(cancelPrompt, &asked);
    // The XPath decoys do not matter with "gost", so this call gets as far as the key, and the
    // cancelled prompt becomes a code of its own, unlike those of the XPath misses.
    EXPECT_EQ(errorOf([&] { sign(xmlRequest("gost"), certificate, order); }), 20003);
    EXPECT_GE(asked, 1);
    StandInSetPasswordPrompt(nullptr, nullptr);
}

TEST_F(WincryptXmlSignatureTest, SmevSignatureOfOneElementIntoAnother)
{
    const auto certificate = signer(L"signer");
    auto request = xmlRequest("detached");
    request.xml.elementToSignXPath = "//x:body";
    request.xml.signToElementXPath = "//o:meta";
    request.xml.referenceURI.clear();
    request.xml.referenceNS.clear();
    const std::string signedXml = sign(request, certificate, order);
    // x:body already has Id="b1", and the reference takes it over. An element without an Id gets a
    // generated one, as the test of the canonical document shows.
    EXPECT_NE(signedXml.find("URI=\"#b1\""), std::string::npos) << signedXml;
    EXPECT_NE(signedXml.find("<o:meta><ds:Signature"), std::string::npos) << signedXml;
}

TEST_F(WincryptXmlSignatureTest, Windows1251IsKept)
{
    const auto certificate = signer(L"signer");
    // Built from bytes, with the Cyrillic text converted separately, because a literal in this
    // source would be UTF-8 and contradict the declared encoding.
    const std::string text = std::string(R"(<?xml version="1.0" encoding="windows-1251"?>)")
                             + R"(<o:order xmlns:o="urn:order">)" + utf8ToCp1251("Бумага")
                             + "</o:order>";
    const std::string signedXml = sign(xmlRequest("gost"), certificate, text);
    EXPECT_NE(signedXml.find("windows-1251"), std::string::npos);
    // The letters must come back as windows-1251 bytes, neither as UTF-8 nor as character
    // references, although canonical XML is digested in UTF-8.
    EXPECT_NE(signedXml.find(utf8ToCp1251("Бумага")), std::string::npos);
}

// Characters beyond the BMP in a windows-1251 document: each comes out as one reference of its
// code point, so the host, lxml and the checker read the text that was signed.
TEST_F(WincryptXmlSignatureTest, CharactersBeyondTheBmpInWindows1251SignAndVerify)
{
    const auto certificate = signer(L"signer");
    // windows-1251 has no bytes for these characters, so they can stand in the document only as
    // references. They are mixed with a letter it does have, in an attribute and in text, and one
    // is written in decimal: 128512 is 0x1F600, so it is expected back in the hexadecimal form.
    const std::string text = std::string(R"(<?xml version="1.0" encoding="windows-1251"?>)")
                             + R"(<o:order xmlns:o="urn:order" xmlns:x="urn:x">)"
                             + R"(<o:item n="&#x1F600;)" + utf8ToCp1251("Б") + R"(&#x10FFFF;">)"
                             + "&#x1F600;" + utf8ToCp1251("Б") + "&#x10000;</o:item>"
                             + R"(<x:body Id="b1"><x:line>&#128512;</x:line></x:body><o:meta/>)"
                             + "</o:order>";
    auto smevRequest = xmlRequest("detached");
    smevRequest.xml.elementToSignXPath = "//x:body";
    smevRequest.xml.signToElementXPath = "//o:meta";
    smevRequest.xml.referenceURI.clear();
    smevRequest.xml.referenceNS.clear();
    // Asks for what the "gost" sub-type fixes, exclusive canonicalization with the enveloped and
    // exclusive transforms, but through an untyped request, so the creator that takes the
    // request's own parameters is covered as well.
    auto own = xmlRequest("");
    own.xml.canonicalization = exclusive;
    own.xml.elementToSignXPath.clear();
    own.xml.signToElementXPath.clear();
    own.xml.referenceURI.clear();
    own.xml.referenceNS.clear();
    own.xml.transforms = {enveloped, exclusive};

    const struct
    {
        const char *name;
        crypto::format::Signature request;
        bool independent; ///< the checker knows every transform
    } cases[] = {
        {"gost", xmlRequest("gost"), true},
        {"smev", smevRequest, false},
        {"own context", own, true},
        {"xades", xmlRequest("xades"), true},
    };

    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const std::string signedXml = sign(row.request, certificate, text);
        EXPECT_NE(signedXml.find("encoding=\"windows-1251\""), std::string::npos);
        EXPECT_NE(signedXml.find(R"(n="&#x1F600;)" + utf8ToCp1251("Б") + R"(&#x10FFFF;")"),
                  std::string::npos)
            << signedXml;
        EXPECT_NE(signedXml.find("&#x1F600;" + utf8ToCp1251("Б") + "&#x10000;</o:item>"),
                  std::string::npos)
            << signedXml;
        EXPECT_NE(signedXml.find("<x:line>&#x1F600;</x:line>"), std::string::npos) << signedXml;
        // Surrogate halves run from D800 to DFFF, and these eight prefixes cover them. U+1F600 is
        // the UTF-16 pair D83D DE00, so a writer that escaped unit by unit would give
        // "&#xD83D;&#xDE00;", which is not well-formed XML.
        for (const char *half :
             {"&#xD8", "&#xD9", "&#xDA", "&#xDB", "&#xDC", "&#xDD", "&#xDE", "&#xDF"}) {
            EXPECT_EQ(signedXml.find(half), std::string::npos) << signedXml;
        }
        EXPECT_TRUE(validate(certificate, signedXml));
        if (row.independent) {
            EXPECT_EQ(independentCheck(signedXml), 0);
        }
        // lxml reads the characters the document was made of.
        const std::string file = writeFile("astral.xml", signedXml);
        const auto read = plugin::testing::runProgram(
            "/usr/bin/python3",
            {"-c",
             "import sys; from lxml import etree\n"
             "root = etree.parse(sys.argv[1]).getroot()\n"
             "item = root.find('{urn:order}item')\n"
             "line = root.find('{urn:x}body/{urn:x}line')\n"
             "print(' '.join('%X' % ord(c) for c in item.get('n') + item.text + line.text))",
             file});
        EXPECT_EQ(read.exitCode, 0) << read.errors;
        // In order: the n attribute, the text of o:item and the text of x:line. 411 is the
        // Cyrillic letter. Three numbers for each of the first two show that lxml sees whole
        // characters and not halves.
        EXPECT_EQ(read.output, "1F600 411 10FFFF 1F600 411 10000 1F600\n");

        // A changed character inside what every signature covers breaks it.
        std::string tampered = signedXml;
        // The 17 characters are the 8 of "<x:line>" and the 9 of the reference; the replacement is
        // as long. The change is made in x:line and not in o:item because the smev signature
        // covers x:body alone.
        tampered.replace(tampered.find("<x:line>&#x1F600;"), 17, "<x:line>&#x1F601;");
        EXPECT_FALSE(validate(certificate, tampered));
    }
}

TEST_F(WincryptXmlSignatureTest, Refusals)
{
    const auto certificate = signer(L"signer");
    auto missingElement = xmlRequest("detached");
    missingElement.xml.elementToSignXPath = "//o:nothing";
    missingElement.xml.signToElementXPath.clear();
    auto missingParent = xmlRequest("detached");
    missingParent.xml.elementToSignXPath = "//x:body";
    missingParent.xml.signToElementXPath = "//o:nowhere";
    // x:line is a child of x:body, so the signature would stand inside what its own reference
    // digests, and the detached sub-type has no enveloped transform to take it out again.
    auto inside = xmlRequest("detached");
    inside.xml.elementToSignXPath = "//x:body";
    inside.xml.signToElementXPath = "//x:line";
    auto undeclared = xmlRequest("detached");
    // The prefix is declared nowhere in the document, so the XPath cannot be evaluated. That is
    // reported as 30036 and kept apart from 30028, an XPath that works but finds nothing.
    undeclared.xml.elementToSignXPath = "//zz:body";
    undeclared.xml.signToElementXPath.clear();

    const auto nonRepudiation = signer(L"nonrepudiation", "nonRepudiation");
    const auto rsa = signer(L"rsa", "digitalSignature", "rsa");

    const struct
    {
        const char *name;
        crypto::format::Signature request;
        boost::shared_ptr<crypto::ICertificate> certificate;
        std::string document;
        int code;
    } cases[] = {
        {"element to sign not found", missingElement, certificate, order, 30028},
        {"signTo not found", missingParent, certificate, order, 30027},
        {"signTo inside the element", inside, certificate, order, 31012},
        {"undeclared prefix", undeclared, certificate, order, 30036},
        {"not XML", xmlRequest("gost"), certificate, "<a><b></a>", 30036},
        {"key usage 0x40 only", xmlRequest("gost"), nonRepudiation, order, 30029},
        {"RSA", xmlRequest("gost"), rsa, order, 30021},
    };

    // The malformed text gives 30036 when signing, while the validator reports the same text as
    // 31006. The rows stand alone: a failed one is named in the message and the loop goes on.
    for (const auto &row : cases) {
        EXPECT_EQ(errorOf([&] { sign(row.request, row.certificate, row.document); }), row.code)
            << row.name;
    }
}

/// A signing step that answers false, having signed first or not.
class FalseSigningStep final : public xmldsig::Creator
{
public:
    FalseSigningStep(xml::SignatureContext context, bool signFirst)
        : xmldsig::Creator(std::move(context))
        , signFirst_(signFirst)
    {}

    // Mutable because signDocument() is const. The test reads it to be sure that the override was
    // reached, and reached once.
    mutable int calls = 0;

protected:
    // Replaces the step between reading the document and writing the result. With signFirst_ the
    // base class really signs, so the document already holds a good signature when false is
    // returned; without it nothing has been touched. The caller has to refuse in both cases.
    bool signDocument(xml::XmlDocument &document,
                      boost::optional<xml::XmlElement> &elementToSign,
                      boost::optional<xml::XmlElement> &signTo,
                      const boost::shared_ptr<crypto::ICertificate> &certificate,
                      const xml::CanonicalDigest &digest) const override
    {
        ++calls;
        if (signFirst_) {
            EXPECT_TRUE(xmldsig::Creator::signDocument(
                document, elementToSign, signTo, certificate, digest));
        }
        return false;
    }

private:
    bool signFirst_;
};

TEST_F(WincryptXmlSignatureTest, ASigningStepThatAnswersFalseIs30036)
{
    const auto certificate = signer(L"signer");
    // Borrows the context of a default "gost" creator. It is held by value, as the creator it
    // comes from is a temporary.
    const xml::SignatureContext gost = xmldsig::gost::Creator().context();
    for (const bool signFirst : {false, true}) {
        const FalseSigningStep creator(gost, signFirst);
        std::istringstream in(order);
        std::unique_ptr<std::stringstream> result;
        EXPECT_EQ(errorOf([&] { result = creator(certificate, in); }), 30036) << signFirst;
        // The assignment inside the lambda never happened because the call threw, so the pointer
        // is still null: no half-made output is handed out, not even when the signature had been
        // made.
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(creator.calls, 1);
    }
}

// With a canonicalization named, the XPaths select in the tree read again from the canonical
// form, and the result is written from that tree: the element found there gets the Id the
// reference names.
TEST_F(WincryptXmlSignatureTest, XPathsSelectInTheCanonicalDocument)
{
    const auto certificate = signer(L"signer");
    // x is declared on the root only and "unused" nowhere used; the comment and the
    // whitespace inside the start tag go with canonicalisation.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<o:order xmlns:o=\"urn:order\" xmlns:x=\"urn:x\" xmlns:unused=\"urn:unused\">"
        "<!-- first --><x:body   kind = 'paper'\n><x:line>A &amp; B</x:line></x:body>"
        "<o:meta/></o:order>";
    auto request = xmlRequest("detached");
    request.xml.elementToSignXPath = "//x:body";
    request.xml.signToElementXPath = "//o:meta";
    request.xml.referenceURI.clear();
    request.xml.referenceNS.clear();
    const std::string signedXml = sign(request, certificate, document);
    // Exclusive canonicalization writes a namespace declaration where the prefix is first used, so
    // that of x has moved from the root to x:body. Finding it there proves that the output comes
    // from the canonical tree.
    EXPECT_NE(signedXml.find("<x:body xmlns:x=\"urn:x\""), std::string::npos) << signedXml;
    EXPECT_EQ(signedXml.find("urn:unused"), std::string::npos) << signedXml;
    EXPECT_EQ(signedXml.find("<!--"), std::string::npos) << signedXml;
    // The first Id in the text is that of x:body, since the signature comes later, inside o:meta.
    // rfind() with position 0 can match at the very start alone and so tests for a prefix.
    const std::string id = between(signedXml, "Id=\"", "\"");
    ASSERT_EQ(id.rfind("SigId-", 0), 0U) << signedXml;
    EXPECT_NE(signedXml.find("URI=\"#" + id + "\""), std::string::npos) << signedXml;
    EXPECT_NE(signedXml.find("<o:meta><ds:Signature"), std::string::npos) << signedXml;
    EXPECT_TRUE(validate(certificate, signedXml));

    // The comment is in the document as given but not in its canonical form: an XPath
    // through it selects only when no canonicalization is named.
    auto throughComment = request;
    // Selects the first element after a comment among its siblings, which is x:body in the
    // document as given. The canonical tree has no comment to start from, so the same XPath finds
    // nothing there.
    throughComment.xml.elementToSignXPath = "//comment()/following-sibling::*[1]";
    EXPECT_EQ(errorOf([&] { sign(throughComment, certificate, document); }), 30028);
    auto asGiven = throughComment;
    // With no type the request's own settings count, and with an empty canonicalization the tree
    // stays as it was read. The transforms are set to those of the detached sub-type, leaving the
    // tree used for selection as the difference under test.
    asGiven.xml.type.clear();
    asGiven.xml.canonicalization.clear();
    asGiven.xml.transforms = {exclusive, smev};
    const std::string plain = sign(asGiven, certificate, document);
    EXPECT_NE(plain.find("<!-- first --><x:body Id=\"SigId-"), std::string::npos) << plain;
    EXPECT_TRUE(validate(certificate, plain));
}

// A document read again from its canonical form is digested over those bytes; without a
// canonicalization the library's own enveloped and exclusive transforms run over the
// document as given. Both digests, and xmllint's and openssl's, are one value.
TEST_F(WincryptXmlSignatureTest, TheCanonicalShortcutDigestsWhatTheTransformsGive)
{
    const auto certificate = signer(L"signer");
    const std::string alreadySigned = sign(xmlRequest("gost"), certificate, order);
    // Samples on which two canonicalizers could differ: nodes outside the root, an undone default
    // namespace, escapes, CDATA and a CR LF line end, a redeclared prefix, attributes in the xml
    // namespace, white space, a second encoding and an existing signature.
    const std::string documents[] = {
        order,
        "<?xml version=\"1.0\"?>\n<?keep this?>\n<!-- before -->\n"
        "<r xmlns=\"urn:d\" a=\"1&#9;2&#xD;3&#xA;4\" b='&quot;&lt;&gt;'>"
        "<e xmlns=\"\"/><![CDATA[x<y & z]]>&#x430;\r\n<!-- inside --><?pi?></r>\n<!-- after -->",
        "<a:r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns:c=\"urn:c\">"
        "<b:e xmlns:a=\"urn:a2\" a:at=\"v\" c:at=\"w\"/><a:e xmlns:b=\"urn:b\"><b:f/></a:e></a:r>",
        "<r xml:lang=\"ru\"><e xml:space=\"preserve\">  \t </e>\n  <e>text</e>\n</r>",
        std::string("<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>") + utf8ToCp1251("Бумага")
            + "</r>",
        alreadySigned,
    };
    // The other path to the same digest: no type and no canonicalization, so the transforms run
    // over the document as given instead of over its canonical bytes.
    auto libraryTransforms = xmlRequest("");
    libraryTransforms.xml.canonicalization.clear();
    libraryTransforms.xml.elementToSignXPath.clear();
    libraryTransforms.xml.signToElementXPath.clear();
    libraryTransforms.xml.referenceURI.clear();
    libraryTransforms.xml.referenceNS.clear();
    libraryTransforms.xml.transforms = {enveloped, exclusive};
    // The digest of the new signature, the last one.
    const auto lastDigest = [](const std::string &text) {
        const std::string open = "<ds:DigestValue>";
        const auto from = text.rfind(open);
        return from == std::string::npos ? std::string() : between(text.substr(from), open, "</");
    };
    // The loop variable has to be a reference, because the last sample is recognised below by its
    // address. A copy would never match.
    for (const std::string &document : documents) {
        const std::string shortcut = sign(xmlRequest("gost"), certificate, document);
        const std::string library = sign(libraryTransforms, certificate, document);
        const std::string digest = lastDigest(shortcut);
        // lastDigest() gives an empty string when there is no digest, and two empty strings would
        // compare equal on the next line. This check rules that out.
        EXPECT_FALSE(digest.empty()) << shortcut;
        EXPECT_EQ(digest, lastDigest(library)) << document;
        // xmllint keeps comments in its canonical form; the reference drops them.
        if (document.find("<!--") == std::string::npos) {
            EXPECT_EQ(digest, referenceDigest(document)) << document;
        }
        // A signature already there no longer holds once the new one is inside what it
        // covers; the new one holds.
        if (&document != &documents[std::size(documents) - 1]) {
            EXPECT_TRUE(validate(certificate, shortcut)) << shortcut;
            EXPECT_TRUE(validate(certificate, library)) << library;
        }
    }
    // The second sample has comments and was therefore left out of the comparison with xmllint.
    // Here the independent checker judges it instead.
    EXPECT_EQ(independentCheck(sign(xmlRequest("gost"), certificate, documents[1])), 0);
}

// The creator tells where in its output the signature it made stands, counted in document order
// among all signatures: inside an element before an earlier signature, or after both.
TEST_F(WincryptXmlSignatureTest, TheCreatorTellsThePositionOfItsSignature)
{
    const auto certificate = signer(L"signer");
    // Reaches the position through the MadeSignature interface, as code holding a factory creator
    // would have to. If the creator does not offer it, the test fails and nullopt is returned
    // rather than a null pointer dereferenced.
    const auto tell = [](const crypto::SignatureFactory::Creator &creator) {
        const auto *made = dynamic_cast<const xml::MadeSignature *>(&creator);
        EXPECT_NE(made, nullptr);
        return made ? made->madeSignature() : std::nullopt;
    };
    const auto referenceOf = [](const std::string &text, unsigned position) {
        xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
        // The parentheses matter: (//x)[2] is the second match in the whole document, while //x[2]
        // would be the second within its parent. Positions start at 1, like those the creator
        // tells.
        const auto reference =
            document.selectElement(L"(//*[local-name()='Signature'])[" + std::to_wstring(position)
                                   + L"]/*[local-name()='SignedInfo']/*[local-name()='Reference']");
        // Tells three cases apart: "none" when there is no such reference, "?" when it has no URI
        // attribute, and otherwise the URI itself, where an empty one stands for the whole
        // document.
        return reference ? reference->findAttribute(L"URI").value_or(L"?") : L"none";
    };

    const auto gost = makeXmlCreator(xmlRequest("gost"));
    EXPECT_EQ(tell(*gost), std::nullopt);
    std::istringstream in(order);
    const std::string once = (*gost)(certificate, in)->str();
    EXPECT_EQ(tell(*gost), 1u);

    auto request = xmlRequest("detached");
    request.xml.elementToSignXPath = "//x:body";
    request.xml.signToElementXPath = "//o:meta";
    request.xml.referenceURI.clear();
    request.xml.referenceNS.clear();
    const auto detached = makeXmlCreator(request);
    std::istringstream first(once);
    const std::string twice = (*detached)(certificate, first)->str();
    // The first signature follows o:meta, while this one goes into o:meta and so comes earlier in
    // the document. The new signature is number 1 and the older one moves to 2, which the two
    // references confirm.
    EXPECT_EQ(tell(*detached), 1u);
    EXPECT_EQ(referenceOf(twice, 1), L"#b1") << twice;
    EXPECT_EQ(referenceOf(twice, 2), L"") << twice;

    std::istringstream second(twice);
    const std::string thrice = (*gost)(certificate, second)->str();
    // The same creator told 1 after its first call. Now its signature is appended after the two
    // already there, so the position has to be worked out anew for each call.
    EXPECT_EQ(tell(*gost), 3u);
    EXPECT_EQ(referenceOf(thrice, 3), L"") << thrice;

    // A call that makes no signature tells none, not the one before.
    request.xml.elementToSignXPath = "//none";
    const auto missing = makeXmlCreator(request);
    std::istringstream third(thrice);
    EXPECT_EQ(errorOf([&] { (*missing)(certificate, third); }), 30028);
    EXPECT_EQ(tell(*missing), std::nullopt);
    std::istringstream fourth("<a><b></a>");
    // The check is just that the call fails, as the code is covered by the refusals test. What
    // matters is the next line: the 3 from the creator's previous call must be gone.
    EXPECT_NE(errorOf([&] { (*gost)(certificate, fourth); }), 0);
    EXPECT_EQ(tell(*gost), std::nullopt);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
