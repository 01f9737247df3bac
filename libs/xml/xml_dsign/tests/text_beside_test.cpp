// A document read for a signature by Id keeps its element's content as text beside the tree:
// the signed document written from that text is the one the tree writes.
#include "dsign_test_environment.h"
#include "generated_messages.h"
#include "project_documents.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/signing_steps.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

/// The "detached" context: a reference by Id, exclusive canonicalisation and the SMEV
/// transform, the signature at the end of the document element.
xml::SignatureContext byId()
{
    xml::SignatureContext context;
    context.type = "detached";
    context.canonicalization = "http://www.w3.org/2001/10/xml-exc-c14n#";
    context.referenceURI = "part";
    context.transforms = {"http://www.w3.org/2001/10/xml-exc-c14n#",
                          "urn://smev-gov-ru/xmldsig/transform"};
    return context;
}

/// Reads `text` for signing, adds a signature as the document element's last child and
/// compares what `writeSigned` writes with what the tree writes. False when the text was
/// not kept.
bool compareWritten(const std::string &what, const std::string &text)
{
    std::istringstream in(text);
    xml::SigningDocument read = xml::readForSigning(in, byId());
    xercesc::DOMDocument *tree = read.document->document();
    xercesc::DOMElement *signature =
        tree->createElementNS(u"http://www.w3.org/2000/09/xmldsig#", u"ds:Signature");
    signature->appendChild(
        tree->createElementNS(u"http://www.w3.org/2000/09/xmldsig#", u"ds:SignedInfo"));
    tree->getDocumentElement()->appendChild(signature);
    std::ostringstream written;
    xml::writeSigned(read, written);
    std::ostringstream expected;
    read.document->write(expected, read.output, false);
    EXPECT_EQ(written.str(), expected.str()) << what;
    // The tree is as it was.
    EXPECT_EQ(tree->getDocumentElement()->getLastChild(), signature) << what;
    return static_cast<bool>(read.textBeside);
}

} // namespace

TEST(TextBeside, WritesWhatTheTreeWrites)
{
    const char *const documents[] = {
        R"(<a:r xmlns:a="urn:a" xmlns:b="urn:b"><b:s Id="part" b:k="v">t &amp; &lt;</b:s>)"
        R"(<a:e/><!-- c --><?pi d?><![CDATA[x<y]]>&#xD;<x xmlns="urn:x" xmlns:b="urn:c"/></a:r>)",
        R"(<?xml version="1.0" encoding="UTF-8"?><!-- before --><r xmlns="urn:r"><s Id="part"/>)"
        R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo/>)"
        R"(</ds:Signature></r><?after?>)",
        R"(<r xmlns:p="urn:p"><p:s Id="part" xml:lang="ru" a="&#x9;&quot;'">Текст &#x1F600;</p:s></r>)",
        "<r>\n  <s Id=\"part\">\n    <t/>\n  </s>\n</r>\n",
    };
    for (const char *text : documents) {
        EXPECT_TRUE(compareWritten(text, text)) << text;
    }
    // Not UTF-8 out: the tree writes it.
    const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                                 "<r xmlns=\"urn:r\"><s Id=\"part\">\xC1</s></r>";
    EXPECT_FALSE(compareWritten("windows-1251", declared));
}

TEST(TextBeside, WritesWhatTheTreeWritesForTheProjectsDocuments)
{
    unsigned kept = 0;
    for (const auto &document : xml::testing::projectXmlDocuments()) {
        try {
            kept += compareWritten(document.name, document.text) ? 1 : 0;
        } catch (const std::exception &) {
            // What the canonical form read again refuses is refused as before.
        }
    }
    EXPECT_GE(kept, 8u);
}

TEST(TextBeside, WritesWhatTheTreeWritesForGeneratedDocuments)
{
    unsigned kept = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        const std::string text = xml::testing::MessageMaker(seed).make();
        try {
            XmlDocument probe(text.data(), static_cast<unsigned>(text.size()));
        } catch (...) {
            continue; // two prefixes of one namespace on one attribute name
        }
        try {
            kept += compareWritten("generated document " + std::to_string(seed), text) ? 1 : 0;
        } catch (const std::exception &) {
            // What the canonical form read again refuses is refused as before.
        }
    }
    EXPECT_GE(kept, 100u);
}
