/*
 * Signs small documents with signXml under GOST keys made by the openssl command and checks the
 * result by separate routes: verifyXmlSignatures on the text parsed again, the external checker,
 * and values computed with openssl, xmllint and lxml. The suite makes its keys once, while each
 * test gets its own provider and its own start and end of the signature library. The provider
 * recognises a signer by the DER bytes of its certificate, so a key has to be in its list to sign.
 * Refusals are checked by error code and, in several tests, by the document staying unchanged.
 */
#include "xml/xml_dsign/sign_xml.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "dsign_test_environment.h"
#include "gost_signer.h"
#include "provided_certificate.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/canonicalize_xml.h"
#include "xml/xml_dsign/uris.h"
#include "xml/xml_dsign/verify_xml_signatures.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <functional>
#include <regex>
#include <sstream>

using namespace orvalen::plugin;
namespace plugin = orvalen::plugin;
using xml::XmlDocument;
using xml::XmlElement;

namespace {

// GoogleTest owns the environment and sets it up before any suite, hence before the keys are made.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

const char *const enveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const smev = "urn://smev-gov-ru/xmldsig/transform";

// Carries a default namespace and text outside ASCII, so namespace handling and the UTF-8 bytes
// both enter the digest.
const std::string source = R"(<doc xmlns="urn:d"><data>значение</data><other a="1"/></doc>)";

XmlDocument parse(const std::string &text)
{
    // The length is in bytes, not characters, which matters for the Cyrillic text.
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

// The settings for an enveloped signature with the certificate in KeyInfo. Each call returns a
// fresh context, so a test can change its copy freely.
xml::SignatureContext gostPreset()
{
    xml::SignatureContext context;
    context.type = "gost";
    context.canonicalization = exclusive;
    context.transforms = {enveloped, exclusive};
    context.addKeyInfo = true;
    return context;
}

class SignXmlTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The name becomes both the file name in the fixture folder and the certificate's CN, so
        // it must differ between signers; a repeated one would overwrite the earlier key.
        signer256 = new xml::testing::SignerFiles(xml::testing::makeSigner("s256", "gost2012_256"));
        signer512 = new xml::testing::SignerFiles(xml::testing::makeSigner("s512", "gost2012_512"));
        other = new xml::testing::SignerFiles(xml::testing::makeSigner("other", "gost2012_256"));
    }

    static void TearDownTestSuite()
    {
        delete signer256;
        delete signer512;
        delete other;
    }

    void SetUp() override
    {
        // The provider keeps raw pointers to the signers, which must outlive it in use. They are
        // freed in TearDownTestSuite, after the last test of the suite.
        provider = xml::testing::commandProvider({signer256, signer512, other});
        xml::initializeXmlSignature(provider);
    }

    // Ends what initializeXmlSignature started in SetUp, so the next test begins with a new
    // initialisation and its own provider.
    void TearDown() override { XSECPlatformUtils::Terminate(); }

    static boost::shared_ptr<crypto::ICertificate>
    certificate(const xml::testing::SignerFiles &files)
    {
        // A plain OpenSSL certificate that names no provider. The XAdES tests wrap the same bytes
        // in ProvidedCertificate instead.
        return boost::make_shared<ssl::Certificate>(files.der);
    }

    // Signs through signXml with defaults for the two places. Without elementToSign the reference
    // covers the whole document, or the element named by referenceURI in the context; without
    // signTo the signature is put under the root.
    XmlElement sign(XmlDocument &document,
                    const xml::testing::SignerFiles &files,
                    const xml::SignatureContext &context,
                    boost::optional<XmlElement> elementToSign = boost::none,
                    boost::optional<XmlElement> signTo = boost::none)
    {
        if (!signTo) {
            signTo = document.root();
        }
        return xml::signXml(document, elementToSign, signTo, certificate(files), context);
    }

    /// The document as it would be sent, parsed again and verified.
    std::vector<xml::SignatureInfo> verifyText(const std::string &text)
    {
        auto reparsed = parse(text);
        return xml::verifyXmlSignatures(reparsed, provider);
    }

    static std::vector<std::wstring> algorithms(const XmlElement &reference)
    {
        // Gives the transforms in document order, which is the order they are applied in. The
        // reference must have a Transforms child, since the result is dereferenced unchecked; the
        // SignedProperties reference has none.
        std::vector<std::wstring> result;
        for (const auto &transform : reference.child(L"Transforms", xml::dsigNamespace.c_str())
                                         ->children(L"Transform", xml::dsigNamespace.c_str())) {
            result.push_back(transform.attribute<std::wstring>(L"Algorithm"));
        }
        return result;
    }

    static std::vector<XmlElement> references(const XmlElement &signature)
    {
        // In document order: the reference to the signed content is at index 0 and, with XAdES,
        // the one to SignedProperties at index 1.
        return signature.child(L"SignedInfo", xml::dsigNamespace.c_str())
            ->children(L"Reference", xml::dsigNamespace.c_str());
    }

    static inline xml::testing::SignerFiles *signer256 = nullptr;
    static inline xml::testing::SignerFiles *signer512 = nullptr;
    static inline xml::testing::SignerFiles *other = nullptr;
    boost::shared_ptr<xml::testing::FakeProvider> provider;
};

// Runs the action and demands a CryptoException with this code; another exception type passes
// through and fails the test. A message, when given, must equal the attached one in full, while an
// empty one skips that comparison.
void expectCode(const std::function<void()> &action, int code, const std::string &message = {})
{
    try {
        action();
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), code);
        if (!message.empty()) {
            const std::string *attached = boost::get_error_info<crypto::exception::Message_>(error);
            ASSERT_NE(attached, nullptr);
            EXPECT_EQ(*attached, message);
        }
    }
}

} // namespace

TEST_F(SignXmlTest, WholeDocumentRoundTripsAndTamperingFails)
{
    const struct
    {
        const xml::testing::SignerFiles *signer;
        const std::wstring &signatureUri;
        const std::wstring &digestUri;
        // The openssl option for the digest that belongs to digestUri, used to compute the
        // expected DigestValue.
        const char *md;
    } cases[] = {
        {signer256, xml::gost2012_256SignatureUri, xml::gost2012_256DigestUri, "-md_gost12_256"},
        {signer512, xml::gost2012_512SignatureUri, xml::gost2012_512DigestUri, "-md_gost12_512"},
    };

    for (const auto &item : cases) {
        auto document = parse(source);
        const XmlElement signature = sign(document, *item.signer, gostPreset());
        EXPECT_EQ(document.root().children().back(), signature);
        EXPECT_EQ(signature.qualifiedName(), L"ds:Signature");
        const auto signedInfo = signature.child(L"SignedInfo", xml::dsigNamespace.c_str());
        EXPECT_EQ(signedInfo->child(L"SignatureMethod", xml::dsigNamespace.c_str())
                      ->attribute<std::wstring>(L"Algorithm"),
                  item.signatureUri);
        const auto refs = references(signature);
        ASSERT_EQ(refs.size(), 1U);
        // An empty URI refers to the whole document that holds the signature.
        EXPECT_EQ(refs[0].attribute<std::wstring>(L"URI"), L"");
        EXPECT_EQ(refs[0]
                      .child(L"DigestMethod", xml::dsigNamespace.c_str())
                      ->attribute<std::wstring>(L"Algorithm"),
                  item.digestUri);
        EXPECT_EQ(algorithms(refs[0]),
                  (std::vector<std::wstring>{utf8ToWide(enveloped), utf8ToWide(exclusive)}));
        // The text is base64 and may carry line breaks or PEM framing, so it is stripped and
        // decoded before it is compared with the raw DER.
        EXPECT_EQ(base64::decode(base64::stripPem(wideToUtf8(
                      document.elements(xml::dsigNamespace, L"X509Certificate").at(0).text()))),
                  item.signer->der);

        // The reference digest is that of the document's exclusive canonical form, as xmllint
        // and openssl compute it.
        const auto c14n =
            plugin::testing::runProgram("/usr/bin/xmllint", {"--exc-c14n", "-"}, source);
        // The unsigned source gives the right input here: the enveloped transform takes the
        // signature out again before digesting, leaving the document as it was before signing.
        const auto digest = xml::testing::gostOpenssl({"dgst", item.md, "-binary"}, c14n.output);
        EXPECT_EQ(base64::decode(base64::stripPem(wideToUtf8(
                      document.elements(xml::dsigNamespace, L"DigestValue").at(0).text()))),
                  digest.output);

        const std::string text = document.content<std::string>();
        const auto results = verifyText(text);
        ASSERT_EQ(results.size(), 1U);
        EXPECT_TRUE(results[0].valid);
        EXPECT_EQ(results[0].signer->encoded(), item.signer->der);
        const auto checked = xml::testing::checkXmldsig(text);
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;

        // Changed content.
        std::string changed = text;
        // The text lies under the reference, so its digest no longer matches; SignedInfo itself is
        // untouched.
        changed.replace(changed.find("значение"), std::string("значение").size(), "другое");
        EXPECT_FALSE(verifyText(changed).at(0).valid);
        // Changed SignedInfo: the canonicalisation named differently.
        std::string info = text;
        const std::string method = "xml-exc-c14n#\"";
        // The first match is the CanonicalizationMethod, which stands ahead of the transforms in
        // SignedInfo. The closing quote in the pattern makes it match the complete URI, and the
        // reference's own digest is not affected.
        info.replace(info.find(method), method.size(), "xml-exc-c14n#WithComments\"");
        EXPECT_FALSE(verifyText(info).at(0).valid);
        // Another certificate in KeyInfo.
        std::string wrong = text;
        const std::string own = base64::encode(item.signer->der);
        // Relies on the certificate being written exactly as base64::encode gives it, on one line;
        // otherwise find returns npos and replace throws.
        wrong.replace(wrong.find(own), own.size(), base64::encode(other->der));
        const auto wrongResults = verifyText(wrong);
        ASSERT_EQ(wrongResults.size(), 1U);
        EXPECT_FALSE(wrongResults[0].valid);
        // The reported signer is the certificate found in KeyInfo even when the check fails, so
        // callers must look at valid before using it.
        EXPECT_EQ(wrongResults[0].signer->encoded(), other->der);
    }
}

TEST_F(SignXmlTest, ElementIdsAndReferenceNamespace)
{
    auto document = parse(
        R"(<doc><a Id="given">1</a><b>2</b><c Id="">3</c><n:d xmlns:n="urn:n">4</n:d></doc>)");
    const auto children = document.root().children();
    xml::SignatureContext context = gostPreset();
    // The enveloped transform is not needed: the signature is appended to the root, outside the
    // signed child.
    context.transforms = {exclusive};

    const auto first = sign(document, *signer256, context, children[0]);
    EXPECT_EQ(references(first)[0].attribute<std::wstring>(L"URI"), L"#given");

    const auto second = sign(document, *signer256, context, children[1]);
    // The second signing of the same element finds the Id written by the first and keeps it; a new
    // value would break the earlier reference.
    const auto third = sign(document, *signer256, context, children[1]);
    const std::wstring id = *children[1].findAttribute(L"Id");
    EXPECT_EQ(references(second)[0].attribute<std::wstring>(L"URI"), L"#" + id);
    EXPECT_EQ(references(third)[0].attribute<std::wstring>(L"URI"), L"#" + id);
    // The suffix has the shape of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        id,
        std::wregex(L"SigId-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // An empty Id names nothing: the element gets a fresh one.
    const auto fourth = sign(document, *signer256, gostPreset(), children[2]);
    const std::wstring fresh = *children[2].findAttribute(L"Id");
    EXPECT_EQ(fresh.rfind(L"SigId-", 0), 0U);
    EXPECT_EQ(references(fourth)[0].attribute<std::wstring>(L"URI"), L"#" + fresh);

    auto other = parse(R"(<doc><b>2</b><b>3</b></doc>)");
    const auto bs = other.root().children();
    sign(other, *signer256, context, bs[0]);
    sign(other, *signer256, context, bs[1]);
    // Generated ids must differ between elements, or a reference could not tell which one was
    // signed.
    EXPECT_NE(*bs[0].findAttribute(L"Id"), *bs[1].findAttribute(L"Id"));

    // The id attribute is now to be written as wsu:Id. The test document declares that prefix on
    // its root.
    context.referenceNS = "wsu";
    auto qualified = parse(
        R"(<doc xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"><b>2</b></doc>)");
    const auto target = qualified.root().children()[0];
    const auto signature = sign(qualified, *signer256, context, target);
    const auto value = target.findAttribute(L"wsu:Id");
    ASSERT_TRUE(value);
    EXPECT_EQ(references(signature)[0].attribute<std::wstring>(L"URI"), L"#" + *value);
    const auto results = verifyText(qualified.content<std::string>());
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].valid);

    // All signatures of the first document check.
    const auto all = verifyText(document.content<std::string>());
    // One for each of the four calls above. Signatures added later do not disturb earlier ones,
    // because each reference covers a single child and not the root they are appended to.
    ASSERT_EQ(all.size(), 4U);
    for (const auto &result : all) {
        EXPECT_TRUE(result.valid);
    }
}

TEST_F(SignXmlTest, ReferenceUriFindsTheElementAndSmevTransformRoundTrips)
{
    auto document = parse(
        R"(<env xmlns="urn:e"><body Id="payload"><x:v xmlns:x="urn:x" b="2" a="1">  текст </x:v></body></env>)");
    xml::SignatureContext context;
    context.type = "detached";
    context.canonicalization = exclusive;
    context.transforms = {exclusive, smev};
    context.addKeyInfo = true;
    // Given without the number sign, which is added when the reference is written: "payload"
    // becomes "#payload".
    context.referenceURI = "payload";
    const auto signature = sign(document, *signer256, context);
    const auto refs = references(signature);
    EXPECT_EQ(refs[0].attribute<std::wstring>(L"URI"), L"#payload");
    EXPECT_EQ(algorithms(refs[0]),
              (std::vector<std::wstring>{utf8ToWide(exclusive), utf8ToWide(smev)}));

    const std::string text = document.content<std::string>();
    const auto results = verifyText(text);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].valid);
    std::string changed = text;
    changed.replace(changed.find("текст"), std::string("текст").size(), "иное");
    EXPECT_FALSE(verifyText(changed).at(0).valid);

    // The signTo element lies inside the element found by its Id.
    auto nested = parse(R"(<env><body Id="payload"><inner/></body></env>)");
    const auto inner = nested.root().children()[0].children()[0];
    // Placing the signature in inner would put it within the content it signs, so the request is
    // refused.
    expectCode([&] { sign(nested, *signer256, context, boost::none, inner); }, 31012);
}

TEST_F(SignXmlTest, RefusedRequests)
{
    for (const char *unknown : {"urienvelope", "http://www.w3.org/TR/1999/REC-xpath-19991116"}) {
        auto document = parse(source);
        xml::SignatureContext context = gostPreset();
        context.transforms.insert(unknown);
        // The error carries the rejected transform's name as its whole message.
        expectCode([&] { sign(document, *signer256, context); }, 30008, unknown);
    }
    {
        auto document = parse(source);
        // Naming the root as the element to sign differs from leaving the element out: the
        // signature would also go under the root, inside the signed element. This is refused
        // although the preset has the enveloped transform.
        expectCode([&] { sign(document, *signer256, gostPreset(), document.root()); }, 31012);
        // The refusal leaves no half-built signature behind.
        EXPECT_TRUE(document.elements(xml::dsigNamespace, L"Signature").empty());
    }
    {
        // XAdES properties digest the certificate through its provider: one without any
        // provider is refused instead of being used.
        auto document = parse(source);
        xml::SignatureContext context = gostPreset();
        context.xades = true;
        expectCode([&] { sign(document, *signer256, context); }, 30034);
    }
}

TEST_F(SignXmlTest, XadesAddsTheSignedPropertiesReference)
{
    auto document = parse(source);
    xml::SignatureContext context = gostPreset();
    context.xades = true;
    boost::optional<XmlElement> element;
    boost::optional<XmlElement> signTo = document.root();
    // signXml is called directly because the fixture's sign builds a certificate without a
    // provider, which XAdES refuses.
    const auto signer =
        boost::make_shared<xml::testing::ProvidedCertificate>(signer256->der, provider);
    const auto signature = xml::signXml(document, element, signTo, signer, context);
    const auto refs = references(signature);
    ASSERT_EQ(refs.size(), 2U);
    const auto properties = document.elements(xml::xadesNamespace, L"SignedProperties");
    ASSERT_EQ(properties.size(), 1U);
    const std::wstring id = properties[0].attribute<std::wstring>(L"Id");
    // Thirty-six hex digits and hyphens, the length of a UUID in text, followed by the fixed
    // suffix.
    EXPECT_TRUE(std::regex_match(id, std::wregex(L"[0-9a-f-]{36}-signedprops")));
    EXPECT_EQ(refs[1].attribute<std::wstring>(L"URI"), L"#" + id);
    EXPECT_EQ(refs[1].attribute<std::wstring>(L"Type"), xml::signedPropertiesType);
    EXPECT_FALSE(refs[1].child(L"Transforms", xml::dsigNamespace.c_str()));
    const auto results = verifyText(document.content<std::string>());
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].valid);
}

TEST_F(SignXmlTest, ReferencesThatCouldNotVerifyAreRefusedBeforeAnythingIsAdded)
{
    // The whole document without the enveloped signature transform would cover the
    // signature itself.
    {
        auto document = parse(source);
        // Serialised before the call so that the comparison afterwards shows any attribute or
        // element added by the refused request.
        const std::string before = document.content<std::string>();
        auto context = gostPreset();
        context.transforms = {exclusive};
        expectCode([&] { sign(document, *signer256, context); }, 30028);
        EXPECT_EQ(document.content<std::string>(), before);
    }
    // A value that another element also carries, as Id or id.
    for (const char *text : {R"(<doc><a Id="x">1</a><b Id="x">2</b></doc>)",
                             R"(<doc><a Id="x">1</a><b id="x">2</b></doc>)",
                             R"(<doc><b><c id="x"/></b><a Id="x">1</a></doc>)"}) {
        // The three documents have the repeated value under the same attribute name, under id in
        // lower case, and on a nested element that comes before the wanted one.
        auto document = parse(text);
        const std::string before = document.content<std::string>();
        auto context = gostPreset();
        context.referenceURI = "x";
        try {
            sign(document, *signer256, context);
            // Records the failure without leaving the loop, so the remaining texts still run. The
            // message is searched for the quoted value and not compared whole, which is why
            // expectCode is not used.
            ADD_FAILURE() << text;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30036) << text;
            const std::string *attached = boost::get_error_info<crypto::exception::Message_>(error);
            ASSERT_NE(attached, nullptr);
            EXPECT_NE(attached->find("\"x\""), std::string::npos) << *attached;
        }
        EXPECT_EQ(document.content<std::string>(), before) << text;
    }
    // An element to sign whose own Id the library would read as another element's.
    {
        // The reference would read "#xpointer(id('b'))", which as an XPointer selects the second
        // element, whose Id is b. The raw string needs its own delimiter because the text contains
        // a parenthesis followed by a quote.
        auto document = parse(R"x(<doc><a Id="xpointer(id('b'))">1</a><b Id="b">2</b></doc>)x");
        const std::string before = document.content<std::string>();
        expectCode([&] { sign(document, *signer256, gostPreset(), document.root().children()[0]); },
                   30036);
        EXPECT_EQ(document.content<std::string>(), before);
    }
}

TEST_F(SignXmlTest, SmevAloneAndInclusiveFormAtTheSignToVerify)
{
    // SMEV as the reference's only transform.
    {
        auto document = parse(R"(<doc xmlns="urn:d"><data Id="p">значение</data></doc>)");
        auto context = gostPreset();
        context.transforms = {smev};
        const auto data = document.root().children()[0];
        const auto signature = sign(document, *signer256, context, data);
        EXPECT_EQ(algorithms(references(signature)[0]),
                  (std::vector<std::wstring>{utf8ToWide(smev)}));
        const auto results = verifyText(document.content<std::string>());
        ASSERT_EQ(results.size(), 1U);
        EXPECT_TRUE(results[0].valid);
    }
    // Inclusive canonicalisation of SignedInfo with a signTo declaring namespaces: the
    // signature is signed where it stays.
    {
        auto document = parse(
            R"(<doc xmlns="urn:d"><data Id="p">1</data><to xmlns:q="urn:q" xmlns:r="urn:r"/></doc>)");
        auto context = gostPreset();
        // Inclusive canonicalisation also writes the namespaces in scope from the ancestors, so
        // the declarations of q and r on the target become part of the signed bytes. A signature
        // computed elsewhere and moved here afterwards would not verify.
        context.canonicalization = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
        const auto children = document.root().children();
        const auto signature = sign(document, *signer256, context, children[0], children[1]);
        EXPECT_TRUE(signature.parent() == children[1]);
        const auto results = verifyText(document.content<std::string>());
        ASSERT_EQ(results.size(), 1U);
        EXPECT_TRUE(results[0].valid);
        const auto checked = xml::testing::checkXmldsig(document.content<std::string>());
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
    }
}

TEST_F(SignXmlTest, IndependentCheckerAcceptsXadesAndRejectsEveryChange)
{
    auto document = parse(source);
    xml::SignatureContext context = gostPreset();
    context.xades = true;
    context.xadesT = true;
    boost::optional<XmlElement> element;
    boost::optional<XmlElement> signTo = document.root();
    const auto signer =
        boost::make_shared<xml::testing::ProvidedCertificate>(signer512->der, provider);
    xml::signXml(document, element, signTo, signer, context);
    const std::string text = document.content<std::string>();
    const auto checked = xml::testing::checkXmldsig(text);
    // The untouched text has to pass first; otherwise the rejections below would prove nothing.
    ASSERT_EQ(checked.exitCode, 0) << checked.output << checked.errors;

    // Replaces the first match and reports a pattern that changed nothing, since such a case would
    // send the checker the original document.
    const auto changed = [&](const std::string &pattern, const std::string &replacement) {
        const std::string result = std::regex_replace(
            text, std::regex(pattern), replacement, std::regex_constants::format_first_only);
        EXPECT_NE(result, text) << pattern;
        return result;
    };
    const std::string cases[] = {
        changed("<data>значение</data>", "<data>другое</data>"),
        changed("<other a=\"1\"/>", "<other a=\"2\"/>"),
        changed("(<xades:SigningTime>[0-9-]+T)[0-9]{2}", "$0199"),
        changed("(<ds:SignatureValue>)(.)", "$1$2A"),
        changed("(<ds:SignatureValue>)([^<]{10})", "$1AAAAAAAAAA"),
    };
    for (const std::string &text : cases) {
        const auto result = xml::testing::checkXmldsig(text);
        // Status 1 and not merely non-zero: the checker must have examined the signature and found
        // it failing, where 2 would mean it could not check.
        EXPECT_EQ(result.exitCode, 1) << result.output << result.errors << text;
    }
}

TEST_F(SignXmlTest, SmevSignatureKeepsTheCallersPrefixesAndASecondOneStillVerifies)
{
    auto document =
        parse(R"(<a:doc xmlns:a="urn:a" xmlns:b="urn:b"><a:data Id="p" b:k="1">v</a:data></a:doc>)");
    auto context = gostPreset();
    context.transforms = {smev};
    const auto data = document.root().children()[0];
    sign(document, *signer256, context, data);
    EXPECT_EQ(data.qualifiedName(), L"a:data");
    const std::string once = document.content<std::string>();
    // Whatever form the transform digests, the element in the document must keep its prefixes and
    // attribute order as the caller wrote them.
    EXPECT_NE(once.find(R"(<a:data Id="p" b:k="1">)"), std::string::npos) << once;
    const auto first = verifyText(once);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_TRUE(first[0].valid);
    // verifyText works on a separately parsed copy, so the document goes into the second signing
    // exactly as it was after the first.
    EXPECT_EQ(document.content<std::string>(), once);

    sign(document, *signer512, context, data);
    const std::string twice = document.content<std::string>();
    EXPECT_NE(twice.find(R"(<a:data Id="p" b:k="1">)"), std::string::npos) << twice;
    const auto both = verifyText(twice);
    // Both signatures are children of the root and cover only a:data, so neither includes the
    // other and both stay valid.
    ASSERT_EQ(both.size(), 2U);
    EXPECT_TRUE(both[0].valid);
    EXPECT_TRUE(both[1].valid);
}

// The signer's identity in SignedProperties as openssl reads the certificate, for a 2012 key
// and a 2001 key whose digest is GOST R 34.11-94 (1.2.643.2.2.9); the exclusive form of
// SignedProperties on the fresh DOM is the one lxml gives after parsing the sent text.
TEST_F(SignXmlTest, XadesIdentityMatchesOpensslAndLxml)
{
    const struct
    {
        const char *name;
        const char *algorithm;
        // Used twice: as the digest of the certificate's own signature and as the one expected in
        // CertDigest.
        const char *md;
    } cases[] = {
        {"serial2012", "gost2012_256", "-md_gost12_256"},
        {"serial2001", "gost2001", "-md_gost94"},
    };
    for (const auto &item : cases) {
        xml::testing::SignerFiles files;
        const std::string base = xml::testing::gostFolder() + "/" + item.name;
        files.key = base + ".key";
        files.certificatePem = base + ".pem";
        // makeSigner is not used because it sets no serial number and would pick the 2012 digest
        // for the 2001 key. The serial has sixteen bytes with the top bit set, so it overflows
        // 64-bit integers and would turn negative if its sign were mishandled.
        const auto made = xml::testing::gostOpenssl(
            {"req", "-x509", "-newkey", item.algorithm, "-pkeyopt", "paramset:A", item.md,
             "-nodes", "-keyout", files.key, "-subj", std::string("/CN=") + item.name, "-days",
             "30", "-set_serial", "0x8F0102030405060708090A0B0C0D0E0F", "-out",
             files.certificatePem});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        files.der =
            xml::testing::gostOpenssl({"x509", "-in", files.certificatePem, "-outform", "DER"})
                .output;
        // Holds a pointer to this iteration's files, so it must not remain the library's provider
        // once they go out of scope.
        auto ownProvider = xml::testing::commandProvider({&files});
        xml::initializeXmlSignature(ownProvider);

        auto document = parse(source);
        xml::SignatureContext context = gostPreset();
        context.xades = true;
        boost::optional<XmlElement> element;
        boost::optional<XmlElement> signTo = document.root();
        const auto signer =
            boost::make_shared<xml::testing::ProvidedCertificate>(files.der, ownProvider);
        xml::signXml(document, element, signTo, signer, context);

        const auto serialHex = xml::testing::gostOpenssl(
            {"x509", "-in", files.certificatePem, "-noout", "-serial"});
        // openssl prints the serial as hexadecimal after an equals sign, while XML-DSig writes it
        // in decimal. Python integers have no size limit, and the empty end keeps a newline out of
        // the comparison.
        const auto decimal = plugin::testing::runProgram(
            "/usr/bin/python3",
            {"-c", "import sys; print(int(sys.argv[1].strip().split('=')[1], 16), end='')",
             serialHex.output});
        ASSERT_EQ(decimal.exitCode, 0) << decimal.errors;
        EXPECT_EQ(wideToUtf8(document.elements(xml::dsigNamespace, L"X509SerialNumber")
                                 .at(0)
                                 .text()),
                  decimal.output)
            << item.name;

        const XmlElement certDigest =
            document.elements(xml::xadesNamespace, L"CertDigest").at(0);
        // CertDigest covers the complete DER certificate, so the expected value is computed
        // straight from those bytes.
        const auto der = xml::testing::gostOpenssl({"dgst", item.md, "-binary"}, files.der);
        EXPECT_EQ(base64::decode(base64::stripPem(wideToUtf8(
                      certDigest.child(L"DigestValue", xml::dsigNamespace.c_str())->text()))),
                  der.output)
            << item.name;

        const XmlElement properties =
            document.elements(xml::xadesNamespace, L"SignedProperties").at(0);
        // Taken from the DOM that was just signed, without parsing it again, so a namespace
        // present in the text but missing from the nodes, or the reverse, shows up as a
        // difference.
        std::ostringstream fresh;
        xml::canonicalizeXml(document, properties, fresh, false, true);
        const std::string text = document.content<std::string>();
        const std::string file = xml::testing::gostFolder() + "/xades.xml";
        xml::testing::writeBytes(file, text);
        // local-name() finds the element whatever its prefix, and writing to the binary stream
        // keeps the canonical bytes free of re-encoding or an added newline.
        const auto lxml = plugin::testing::runProgram(
            "/usr/bin/python3",
            {"-c",
             "import sys; from lxml import etree\n"
             "p = etree.parse(sys.argv[1]).xpath(\"//*[local-name()='SignedProperties']\")[0]\n"
             "sys.stdout.buffer.write(etree.tostring(p, method='c14n', exclusive=True))",
             file});
        ASSERT_EQ(lxml.exitCode, 0) << lxml.errors;
        EXPECT_EQ(fresh.str(), lxml.output) << item.name;

        auto reparsed = parse(text);
        // verifyText would use the fixture's provider, which does not know this certificate and
        // has no key file to check with.
        const auto results = xml::verifyXmlSignatures(reparsed, ownProvider);
        ASSERT_EQ(results.size(), 1U);
        EXPECT_TRUE(results[0].valid) << item.name;
        const auto checked = xml::testing::checkXmldsig(text);
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
        // Puts the fixture's provider back before files and ownProvider of this iteration are
        // destroyed.
        xml::initializeXmlSignature(provider);
    }
}
