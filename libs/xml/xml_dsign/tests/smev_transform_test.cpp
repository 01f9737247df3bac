/*
 * Tests that build xsec transformer chains, read the bytes that come out of the last link and
 * compare them with literal expected forms or with separately computed digests. A chain begins
 * with a DOM document, one element of it, a node-set or raw bytes; the SMEV transformer, the
 * digest transformer or both are then appended. Appending connects a link to its input and may
 * already read or reject it, so the order of appends and option calls matters. The parsed document
 * must outlive its chain, and several tests also check that it is left unchanged.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "dsign_test_environment.h"
#include "fake_provider.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/dsig_transform_smev.h"
#include "xml/xml_dsign/txfm.h"
#include "xml/xml_dsign/txfm_smev.h"
#include "xml/xml_dsign/xsec_canon_smev.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xsec/dsig/DSIGTransformEnvelope.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMC14n.hpp>
#include <xsec/transformers/TXFMChain.hpp>
#include <xsec/transformers/TXFMDocObject.hpp>
#include <xsec/transformers/TXFMSB.hpp>

#include <memory>
#include <sstream>
#include <string>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

// Registered during static initialisation, so the environment is in place before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

// Reads until the last transformer returns 0, which marks the end of the output. Bytes are
// appended by count, so a zero byte would not cut the result short. A chain is drained once, after
// all its links are appended.
std::string drain(TXFMChain &chain)
{
    std::string out;
    unsigned char buffer[1024];
    for (unsigned int count = chain.getLastTxfm()->readBytes(buffer, sizeof buffer); count != 0;
         count = chain.getLastTxfm()->readBytes(buffer, sizeof buffer)) {
        out.append(reinterpret_cast<const char *>(buffer), count);
    }
    return out;
}

std::unique_ptr<TXFMChain> documentChain(const XmlDocument &document)
{
    // The chain takes ownership of the source and of each transformer appended later, which is why
    // they are created with plain new and never deleted here.
    auto *source = new TXFMDocObject(document.document());
    source->setInput(document.document());
    return std::make_unique<TXFMChain>(source);
}

std::unique_ptr<TXFMChain> bytesChain(xercesc::DOMDocument *document, const std::string &bytes)
{
    auto *source = new TXFMSB(document);
    safeBuffer buffer;
    // The length is given explicitly both here and to setInput, so the input may be empty or hold
    // any byte values.
    buffer.sbMemcpyIn(bytes.data(), bytes.size());
    source->setInput(buffer, static_cast<unsigned int>(bytes.size()));
    return std::make_unique<TXFMChain>(source);
}

std::string sha256(const std::string &bytes)
{
    std::istringstream in(bytes);
    return xml::testing::OpenSslHash("2.16.840.1.101.3.4.2.1").create(in);
}

// The comment and processing instruction before the root, the prefixes a and b, the early
// declaration of urn:B and the empty a:u are all details that the expected form below changes or
// drops.
const char *const signedDocument =
    R"(<?xml version="1.0"?><!-- leading --><?pi leading?>)"
    R"(<a:r xmlns:a="urn:A" xmlns:b="urn:B"><b:s Id="part" b:k="v"><a:t>text</a:t></b:s>)"
    R"(<a:u/></a:r>)";

// Prefixes are numbered in the order namespaces are first used: urn:A on the root gives ns1, urn:B
// gives ns2 and is declared only on the element that needs it. The namespaced attribute k comes
// before the plain Id, although the source has them the other way round, and the empty element
// becomes a start and end pair.
const char *const signedDocumentForm =
    R"(<ns1:r xmlns:ns1="urn:A"><ns2:s xmlns:ns2="urn:B" ns2:k="v" Id="part">)"
    R"(<ns1:t>text</ns1:t></ns2:s><ns1:u></ns1:u></ns1:r>)";

} // namespace

TEST(DSIGTransformSMEV, BlankTransformElement)
{
    const auto document = parse("<r/>");
    // The second row covers an empty signature prefix, where the element name must be written
    // without a colon.
    for (const auto &[prefix, expected] :
         {std::pair<const char16_t *, const wchar_t *>{u"ds", L"ds:Transform"},
          {u"", L"Transform"}}) {
        XSECEnv env(document.document());
        env.setDSIGNSPrefix(prefix);
        xml::DSIGTransformSMEV transform(&env);
        xercesc::DOMElement *element = transform.createBlankTransform(nullptr);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(xml::fromXml(element->getNodeName()), expected);
        EXPECT_EQ(xml::fromXml(element->getNamespaceURI()), L"http://www.w3.org/2000/09/xmldsig#");
        // Algorithm is the only attribute expected; the namespace is held by the element node
        // itself and not as an xmlns attribute.
        EXPECT_EQ(element->getAttributes()->getLength(), 1U);
        EXPECT_EQ(xml::fromXml(element->getAttribute(u"Algorithm")),
                  L"urn://smev-gov-ru/xmldsig/transform");
        EXPECT_EQ(element->getFirstChild(), nullptr);
        EXPECT_EQ(element->getOwnerDocument(), document.document());
        // There is no assertion on this call; an exception thrown from it would fail the test.
        transform.load();
    }
}

TEST(DSIGTransformSMEV, AppendsTheSmevFormOfTheWholeDocument)
{
    const auto document = parse(signedDocument);
    XSECEnv env(document.document());
    xml::DSIGTransformSMEV transform(&env);
    transform.createBlankTransform(nullptr);
    const auto chain = documentChain(document);
    transform.appendTransformer(chain.get());
    EXPECT_EQ(drain(*chain), signedDocumentForm);
    // DOM input is written from the document itself, which keeps its own prefixes.
    EXPECT_EQ(document.root().qualifiedName(), L"a:r");
}

TEST(TXFMSMEV, FragmentInputWritesOnlyThatSubtree)
{
    const auto document = parse(signedDocument);
    auto *source = new TXFMDocObject(document.document());
    // Starting at the first child of the root makes urn:B the first namespace met, so the
    // numbering is the reverse of the whole-document form: urn:B is ns1 here and urn:A is ns2.
    source->setInput(document.document(), document.root().children().at(0).element());
    TXFMChain chain(source);
    chain.appendTxfm(new xml::TXFMSMEV(document.document()));
    EXPECT_EQ(drain(chain),
              R"(<ns1:s xmlns:ns1="urn:B" ns1:k="v" Id="part">)"
              R"(<ns2:t xmlns:ns2="urn:A">text</ns2:t></ns1:s>)");
}

TEST(TXFMSMEV, AfterExclusiveCanonicalisationParsesBytesAndLeavesTheDocument)
{
    const auto document = parse(signedDocument);
    const auto chain = documentChain(document);
    auto *c14n = new TXFMC14n(document.document());
    chain->appendTxfm(c14n);
    // The options are set before the SMEV transformer is appended, because that one parses byte
    // input as it joins the chain; set any later, they would not affect the canonical bytes it has
    // already read.
    c14n->setExclusive();
    c14n->stripComments();
    chain->appendTxfm(new xml::TXFMSMEV(document.document()));
    EXPECT_EQ(drain(*chain), signedDocumentForm);
    EXPECT_EQ(document.root().qualifiedName(), L"a:r");
    EXPECT_EQ(document.root().children().at(0).qualifiedName(), L"b:s");
}

// A signature inside the signed part, as an enveloped signature stands; xml:lang on the root.
const char *const envelopingDocument =
    R"(<a:r xmlns:a="urn:A" xmlns:b="urn:B" xml:lang="ru"><!-- c --><b:s Id="part">)"
    R"(<a:t>text</a:t><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#">)"
    R"(<ds:SignedInfo><ds:Reference><ds:Transforms><ds:Transform Algorithm="x"/></ds:Transforms>)"
    R"(</ds:Reference></ds:SignedInfo></ds:Signature></b:s><a:u/></a:r>)";

/// The node-set the enveloped-signature transform leaves of the document, or of the element
/// with the Id `fragment`.
std::unique_ptr<TXFMChain>
envelopedChain(const XmlDocument &document, XSECEnv &env, const char16_t *fragment)
{
    auto *source = new TXFMDocObject(document.document());
    // The environment is given before the input, since finding the element by its Id depends on
    // the environment's Id settings.
    source->setEnv(&env);
    if (fragment) {
        source->setInput(document.document(), fragment);
    } else {
        source->setInput(document.document());
    }
    source->stripComments();
    auto chain = std::make_unique<TXFMChain>(source);
    const auto transform = document.elements(L"http://www.w3.org/2000/09/xmldsig#", L"Transform");
    // The Transform element tells the transformer which signature encloses it and so has to be
    // left out. The transform object is a temporary; what it appended stays with the chain.
    DSIGTransformEnvelope(&env, transform.at(0).element()).appendTransformer(chain.get());
    return chain;
}

// A node-set is read as its inclusive canonical form: over a part of the document that form
// brings the xml: attributes in scope onto the part's element, which the part's own tree
// does not carry.
TEST(TXFMSMEV, ANodeSetIsReadAsItsInclusiveCanonicalForm)
{
    const auto document = parse(envelopingDocument);
    XSECEnv env(document.document());
    // The document has no DTD to declare Id as an ID-typed attribute, so the lookup of "part" has
    // to go by attribute name.
    env.setIdByAttributeName(true);
    const std::string before = document.content<std::string>();
    // For the fragment, xml:lang="ru" is expected on s although the source has it only on the
    // root, and numbering restarts with urn:B as ns1. The signature and the comment are missing
    // from both results.
    for (const auto &[fragment, expected] :
         {std::pair<const char16_t *, std::string>{
              nullptr,
              R"(<ns1:r xmlns:ns1="urn:A" xml:lang="ru"><ns2:s xmlns:ns2="urn:B" Id="part">)"
              R"(<ns1:t>text</ns1:t></ns2:s><ns1:u></ns1:u></ns1:r>)"},
          {u"part",
           R"(<ns1:s xmlns:ns1="urn:B" xml:lang="ru" Id="part"><ns2:t xmlns:ns2="urn:A">text)"
           R"(</ns2:t></ns1:s>)"}}) {
        const auto chain = envelopedChain(document, env, fragment);
        // Guards the premise of the test: with any other node type the chain would take a
        // different input path and the comparison would prove nothing about node-sets.
        ASSERT_EQ(chain->getLastTxfm()->getNodeType(), TXFMBase::DOM_NODE_XPATH_NODESET);
        chain->appendTxfm(new xml::TXFMSMEV(document.document()));
        EXPECT_EQ(drain(*chain), expected) << (fragment ? "part" : "document");
        // The same through inclusive canonicalisation named as a transform of its own.
        const auto named = envelopedChain(document, env, fragment);
        named->appendTxfm(new TXFMC14n(document.document()));
        named->appendTxfm(new xml::TXFMSMEV(document.document()));
        EXPECT_EQ(drain(*named), expected) << (fragment ? "part" : "document");
    }
    // Compared after both rows have run, so a change to the tree by any of the four chains would
    // show.
    EXPECT_EQ(document.content<std::string>(), before);
}

namespace {

/// A chain element that hands on DOM nodes but no node of any kind.
class NoNodes final : public TXFMBase
{
public:
    explicit NoNodes(xercesc::DOMDocument *document)
        : TXFMBase(document)
    {}

    // This object heads its chain, so there is no earlier link to take input from.
    void setInput(TXFMBase *) override {}

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return DOM_NODES; }

    // Together with the DOM_NODES output type this makes the contradictory input the test needs:
    // nodes are promised, but of no kind that could be read.
    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte *const, const unsigned int) override { return 0; }

    xercesc::DOMDocument *getDocument() const override { return nullptr; }
};

} // namespace

TEST(TXFMSMEV, InputThatIsNeitherOctetsNorNodesFailsWithTypeNine)
{
    const auto document = parse("<r xmlns='urn:r'/>");
    TXFMChain chain(new NoNodes(document.document()));
    try {
        // The error is expected from the append itself; nothing is read from the chain.
        chain.appendTxfm(new xml::TXFMSMEV(document.document()));
        ADD_FAILURE() << "no error";
    } catch (const XSECException &error) {
        EXPECT_EQ(static_cast<int>(error.getType()), 9);
    }
}

TEST(TXFMSMEV, BytesThatAreNotXmlFailWithoutLeaking)
{
    const auto document = parse("<r/>");
    const auto chain = bytesChain(document.document(), "not <xml");
    // Byte input is parsed while the transformer is being appended, so malformed XML fails here
    // and not at the first read. The exception type is left open.
    EXPECT_ANY_THROW(chain->appendTxfm(new xml::TXFMSMEV(document.document())));
}

TEST(TXFMSMEV, ElementWithoutNamespaceFailsWhileReading)
{
    const auto document = parse("<r/>");
    // The empty xmlns cancels the default namespace, leaving b in none. The bytes are still
    // well-formed XML, so the append succeeds outside the try block and the failure comes only
    // when the form is read.
    const auto chain = bytesChain(document.document(), R"(<a xmlns="urn:a"><b xmlns=""/></a>)");
    chain->appendTxfm(new xml::TXFMSMEV(document.document()));
    try {
        drain(*chain);
        ADD_FAILURE() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30037);
    }
}

TEST(TXFM, DigestsTheInputWithoutALeadingByteOrderMark)
{
    const auto document = parse("<r/>");
    // Kept as a string of its own because a hex escape takes in every hex digit that follows:
    // written as one literal with "abc", the last escape would run on into those letters.
    const std::string bom = "\xEF\xBB\xBF";
    std::string large(5000, 'x');

    // Only one complete mark at the very start is dropped. Two marks before x leave one mark and
    // x, a mark after "ab" stays, and the first two bytes of a mark alone are digested as they
    // are. The last row feeds 5003 bytes and expects the digest of 5000.
    const struct
    {
        std::string input;
        std::string digested;
    } cases[] = {
        {bom + "abc", "abc"},
        {"ab" + bom + "c", "ab" + bom + "c"},
        {bom + bom + "x", bom + "x"},
        {bom, ""},
        {"", ""},
        {"\xEF\xBB", "\xEF\xBB"},
        {bom + large, large},
    };

    for (const auto &row : cases) {
        // A new provider for each row keeps its request list separate, so exactly one request can
        // be expected below.
        const auto provider = boost::make_shared<xml::testing::FakeProvider>();
        const auto chain = bytesChain(document.document(), row.input);
        auto *txfm =
            new xml::TXFM(document.document(), provider, nullptr, "2.16.840.1.101.3.4.2.1", 0);
        // The chain now owns the transformer; the raw pointer is kept for reading and stays valid
        // while the chain lives.
        chain->appendTxfm(txfm);
        unsigned char buffer[1024];
        ASSERT_EQ(txfm->readBytes(buffer, sizeof buffer), 32U);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer), 32), sha256(row.digested))
            << row.input.size();
        // Once the whole digest has been handed out, a further read must report the end and not
        // begin again.
        EXPECT_EQ(txfm->readBytes(buffer, sizeof buffer), 0U);
        ASSERT_EQ(provider->requests.size(), 1U);
        EXPECT_EQ(provider->requests[0].algorithm, "2.16.840.1.101.3.4.2.1");
        EXPECT_FALSE(provider->requests[0].certificate);
    }
}

TEST(TXFM, HandsOutTheDigestInPieces)
{
    const auto document = parse("<r/>");
    const auto provider = boost::make_shared<xml::testing::FakeProvider>();
    const auto chain = bytesChain(document.document(), "payload");
    auto *txfm = new xml::TXFM(document.document(), provider, nullptr, "2.16.840.1.101.3.4.2.3", 0);
    chain->appendTxfm(txfm);
    std::string digest;
    // Smaller than the 64-byte digest on purpose, so the transformer has to remember its position
    // between calls: at least seven reads are needed, for example six of 10 bytes and one of 4.
    unsigned char buffer[10];
    for (unsigned int count = txfm->readBytes(buffer, sizeof buffer); count != 0;
         count = txfm->readBytes(buffer, sizeof buffer)) {
        EXPECT_LE(count, 10U);
        digest.append(reinterpret_cast<const char *>(buffer), count);
    }
    EXPECT_EQ(digest.size(), 64U);
}

// The SMEV form of a signed element digested at the end of the chain, as a reference does.
TEST(TXFM, DigestsTheSmevFormAtTheEndOfAChain)
{
    const auto document = parse(signedDocument);
    const auto provider = boost::make_shared<xml::testing::FakeProvider>();
    const auto chain = documentChain(document);
    // The SMEV transformer must come before the digest one, so that what is hashed is the
    // rewritten form and not the source document.
    chain->appendTxfm(new xml::TXFMSMEV(document.document()));
    auto *txfm = new xml::TXFM(document.document(), provider, nullptr, "2.16.840.1.101.3.4.2.1", 0);
    chain->appendTxfm(txfm);
    unsigned char buffer[64];
    ASSERT_EQ(txfm->readBytes(buffer, sizeof buffer), 32U);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer), 32), sha256(signedDocumentForm));
}
