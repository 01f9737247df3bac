// The SMEV form of an exclusively canonicalised reference made from the tree, against the
// canonical form written, parsed again and written in the SMEV form: the same bytes, or the
// same error, over the project's XML documents, SMEV messages and a generated corpus, from
// the document and from its elements.
#include "../src/smev_writer.h"

#include "canonical_testing.h"
#include "dsign_test_environment.h"
#include "generated_messages.h"
#include "project_documents.h"
#include "smev_comparison.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_string.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/dom/DOMText.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using xml::XmlDocument;
using xml::testing::smevOutcome;

namespace {

// GoogleTest owns the environment once it is added and deletes it itself, so nothing here may
// delete it. The variable exists so that the call runs during static initialisation, before the
// tests start.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

/// How many comparisons the tree gave the form for, of all made.
struct Tally
{
    // Goes up by one for each start node compared, so a document adds two, for the whole document
    // without and with a prefix list, and one more for each element chosen.
    unsigned compared = 0;
    // Counted from what `matchesReadForm` answers for the start node. The tests set a floor on its
    // share of `compared`: without one, a writer that declined every tree would still agree
    // everywhere, because both ways would then be the same one.
    unsigned fromTree = 0;
};

// Used for failure messages alone. The cut is at 600 bytes, not characters, so a Cyrillic letter
// may be split at the end.
std::string shortened(const std::string &text)
{
    return text.size() <= 600 ? text : text.substr(0, 600) + "...";
}

/// Compares the two ways on `start`; false (after a failure) when they differ.
bool compareAt(const std::string &what,
               xercesc::DOMDocument *document,
               xercesc::DOMNode *start,
               Tally &tally,
               const std::string &prefixes = {})
{
    // With false the canonical form is written and parsed again, which is the reference result;
    // with true the tree may be used directly. Both get the same start and prefix list, so a
    // difference can come only from the way taken.
    const auto expected = smevOutcome(document, start, false, prefixes);
    const auto made = smevOutcome(document, start, true, prefixes);
    ++tally.compared;
    // Asked apart from the comparison: a start the tree cannot serve is still compared, and just
    // does not count towards `fromTree`.
    if (xml::internal::SmevWriter::matchesReadForm(start)) {
        ++tally.fromTree;
    }
    // EXPECT rather than ASSERT, so that a differing error and differing bytes are both reported
    // and the caller goes on to its next start node.
    EXPECT_EQ(made.error, expected.error) << what;
    EXPECT_EQ(made.bytes, expected.bytes) << what;
    return made == expected;
}

/// Compares on the document and on every element (at most `most` of them, chosen at random).
bool compareAll(const std::string &what,
                const std::string &text,
                std::mt19937 &random,
                Tally &tally,
                std::size_t most = 40)
{
    XmlDocument parsed(text.data(), static_cast<unsigned>(text.size()));
    xercesc::DOMDocument *document = parsed.document();
    bool same = compareAt(what + ", whole document", document, document, tally);
    // The prefix list is that of exclusive canonicalisation, where `#default` stands for the
    // default namespace; listed prefixes are written even where no name uses them. The call stands
    // left of `&&` so that it runs even when `same` is already false.
    same =
        compareAt(what + ", whole document, prefix list", document, document, tally, "#default a")
        && same;
    // The DOM list is live and cannot be reordered, so its nodes are copied into a vector that can
    // be shuffled and cut. The nodes stay owned by `parsed`, which lives until the end of the
    // function.
    xercesc::DOMNodeList *elements = document->getElementsByTagName(u"*");
    std::vector<xercesc::DOMNode *> starts;
    for (XMLSize_t i = 0; i < elements->getLength(); ++i) {
        starts.push_back(elements->item(i));
    }
    // A document with `most` elements or fewer is compared on all of them and draws nothing from
    // `random`. With 909 elements and the default of 40, the shuffle picks 40. The choice repeats
    // for a given seed only with the same standard library, since `std::shuffle` is not specified
    // down to its result.
    if (starts.size() > most) {
        std::shuffle(starts.begin(), starts.end(), random);
        starts.resize(most);
    }
    for (xercesc::DOMNode *start : starts) {
        same =
            compareAt(
                what + ", element " + xml::xmlToUtf8(start->getNodeName()), document, start, tally)
            && same;
    }
    return same;
}

/// The message of the signing benchmark, with `items` requests: a SOAP envelope, the SMEV
/// types with a default and prefixed namespaces, an element by Id, and a request body whose
/// items redeclare a prefix each.
std::string benchmarkMessage(unsigned items)
{
    // `ns2` is bound to the same URI as the default namespace, so one namespace is reached through
    // two names. The source is UTF-8, as the declaration says, because the names in the items are
    // Cyrillic.
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/>"
        "<soap:Body><ns1:SendRequestRequest "
        "xmlns:ns1=\"urn://x-artefacts-smev-gov-ru/services/message-exchange/types/1.1\" "
        "xmlns=\"urn://x-artefacts-smev-gov-ru/services/message-exchange/types/basic/1.1\">"
        "<ns1:SenderProvidedRequestData Id=\"SIGNED_BY_CONSUMER\">"
        "<ns1:MessageID>db0486d0-3c08-11e5-95e2-d4c9eff07b77</ns1:MessageID>"
        "<ns2:MessagePrimaryContent "
        "xmlns:ns2=\"urn://x-artefacts-smev-gov-ru/services/message-exchange/types/basic/1.1\">"
        "<req:Request xmlns:req=\"urn://example/request/1.0.0\" xmlns:ext=\"urn://example/ext\">";
    // Each item adds three elements, so 300 items make 900 beside the nine of the frame.
    // `ext:code` already uses `ext` on `req:Person`, so the exclusive form declares it there, and
    // the equal declaration on `ext:Snils` has to vanish from the output.
    for (unsigned n = 0; n < items; ++n) {
        const std::string number = std::to_string(n);
        text += "<req:Person ext:code=\"" + number
                + "\" req:kind=\"applicant\"><req:Name>Иванов Иван &amp; сын " + number
                + "</req:Name><ext:Snils xmlns:ext=\"urn://example/ext\">" + number
                + "</ext:Snils></req:Person>";
    }
    text += "</req:Request></ns2:MessagePrimaryContent><ns1:TestMessage/>"
            "</ns1:SenderProvidedRequestData></ns1:SendRequestRequest></soap:Body>"
            "</soap:Envelope>\n";
    return text;
}

} // namespace

// Where the canonical form read again differs from the tree: comments, CDATA bounds and
// entity references join the text around them, processing instructions part it.
TEST(SmevWriter, TextAsTheCanonicalFormReadAgainHasIt)
{
    // What decides is whether a whole run of text, once joined, is white space. In the first row
    // the space and "a" join to " a" and the space stays; in the second the space, the CDATA space
    // and the newline join to blank text, which goes. In the fourth row the instructions split the
    // run into " ", "a" and " ", so the outer two go and "a" stays.
    const struct
    {
        // The fifth input mixes references and literal line ends: the parser turns the literal
        // `\r\n` into one newline, whereas `&#xD;` reaches the tree as a real carriage return.
        const char *input;
        // In the fifth row the text holding the carriage return is kept, with its tab, while the
        // lone newline after `f` is dropped. In the last row tab, newline, carriage return and
        // quote stay references in the attribute, but `>` is written plainly, as canonical XML
        // does not escape it there.
        const char *expected;
    } cases[] = {
        {"<e xmlns=\"urn:E\"> <!--c-->a</e>", "<ns1:e xmlns:ns1=\"urn:E\"> a</ns1:e>"},
        {"<e xmlns=\"urn:E\"> <![CDATA[ ]]>\n</e>", "<ns1:e xmlns:ns1=\"urn:E\"></ns1:e>"},
        {"<e xmlns=\"urn:E\"> <![CDATA[<]]> </e>", "<ns1:e xmlns:ns1=\"urn:E\"> &lt; </ns1:e>"},
        {"<e xmlns=\"urn:E\"> <?p?>a<?q?> </e>", "<ns1:e xmlns:ns1=\"urn:E\">a</ns1:e>"},
        {"<e xmlns=\"urn:E\">&#xD;&#x9;<f/>\r\n</e>",
         "<ns1:e xmlns:ns1=\"urn:E\">&#xD;\t<ns1:f></ns1:f></ns1:e>"},
        {"<e xmlns=\"urn:E\" v=\"&#x9;&#xA;&#xD;&quot;&gt;\"/>",
         "<ns1:e xmlns:ns1=\"urn:E\" v=\"&#x9;&#xA;&#xD;&quot;>\"></ns1:e>"},
    };

    for (const auto &row : cases) {
        const auto document = xml::testing::parse(row.input);
        // Without this check a row could pass by being written and parsed again, and the expected
        // text would say nothing about the tree's way.
        ASSERT_TRUE(xml::internal::SmevWriter::matchesReadForm(document.document())) << row.input;
        const auto made = smevOutcome(document.document(), document.document(), true);
        EXPECT_EQ(made.bytes, row.expected) << row.input;
        EXPECT_EQ(made, smevOutcome(document.document(), document.document(), false)) << row.input;
    }
}

// Trees the form read again would not give back, or would not parse, are written and read
// again as before.
TEST(SmevWriter, LeavesTreesThatReadBackOtherwiseToTheTwoTransforms)
{
    // Canonical XML drops the XML declaration, so the first document would be read again as XML
    // 1.0, where U+0001 is not allowed even as a reference. The second puts an element in no
    // namespace under a default one. In the third, `xmlnsX` only begins like a declaration and is
    // an ordinary attribute.
    const char *const documents[] = {
        R"(<?xml version="1.1"?><e xmlns="urn:E">&#x1;</e>)",
        R"(<a xmlns="urn:a"><b xmlns=""/></a>)",
        R"(<e xmlns="urn:E" xmlnsX="1"/>)",
    };
    for (const char *text : documents) {
        const auto document = xml::testing::parse(text);
        EXPECT_FALSE(xml::internal::SmevWriter::matchesReadForm(document.document())) << text;
        // Allowing the tree must change nothing for a start it declines: the outcome, error or
        // bytes, is that of the reference way.
        EXPECT_EQ(smevOutcome(document.document(), document.document(), true),
                  smevOutcome(document.document(), document.document(), false))
            << text;
    }
    // A tree changed after parsing: a prefix bound nowhere, an attribute of no namespace
    // with a colon in its name, a lone surrogate in a text.
    const auto document = xml::testing::parse(R"(<p:e xmlns:p="urn:p"><p:f/><p:g/><p:h/></p:e>)");
    xercesc::DOMDocument *tree = document.document();
    xercesc::DOMElement *root = tree->getDocumentElement();
    // The casts rely on the markup above having no white space between the elements; a text node
    // there would be cast to an element.
    auto *first = static_cast<xercesc::DOMElement *>(root->getFirstChild());
    auto *second = static_cast<xercesc::DOMElement *>(first->getNextSibling());
    auto *third = static_cast<xercesc::DOMElement *>(second->getNextSibling());
    // `setAttributeNS` adds no `xmlns:q` declaration, so the name has a URI that nothing in the
    // tree declares.
    first->setAttributeNS(u"urn:q", u"q:a", u"1");
    // `setAttribute` does no namespace processing: the colon is just a character of the name here.
    second->setAttribute(u"r:b", u"2");
    // 0xD800 is a high surrogate that needs a low one after it; the zero ends the string for
    // Xerces.
    const XMLCh lone[] = {u'a', 0xD800, 0};
    third->appendChild(tree->createTextNode(lone));
    // Each sibling carries one of the three changes, so each is seen to be declined on its own
    // account.
    for (xercesc::DOMElement *start : {first, second, third}) {
        EXPECT_FALSE(xml::internal::SmevWriter::matchesReadForm(start));
        EXPECT_EQ(smevOutcome(tree, start, true), smevOutcome(tree, start, false));
    }
    // From the document all three changes lie below the start, so the check has to look at the
    // whole subtree and not just at the start node.
    EXPECT_FALSE(xml::internal::SmevWriter::matchesReadForm(tree));
    EXPECT_EQ(smevOutcome(tree, tree, true), smevOutcome(tree, tree, false));
}

// The element without a namespace is met at the root, below prefixed parents, and after a text
// with an explicit `xmlns=""` above it. The last two fail when part of the output may already have
// been made.
TEST(SmevWriter, ElementWithoutNamespaceFailsAsBefore)
{
    for (const char *text : {"<plain/>",
                             R"(<a:r xmlns:a="urn:a"><a:s><none/></a:s></a:r>)",
                             R"(<a:r xmlns:a="urn:a" xmlns=""><a:s>t<none/></a:s></a:r>)"}) {
        const auto document = xml::testing::parse(text);
        const auto made = smevOutcome(document.document(), document.document(), true);
        // Only the start of the message is checked here; the rest, with the element's name, is
        // held to the reference way by the comparison below.
        EXPECT_NE(made.error.find("crypto 30037 SMEV normal form: element \""), std::string::npos)
            << made.error;
        EXPECT_EQ(made, smevOutcome(document.document(), document.document(), false)) << text;
    }
}

TEST(SmevWriter, AgreesOnTheProjectsDocuments)
{
    const auto documents = xml::testing::projectXmlDocuments();
    // Stops the test when the documents are not found, as an empty list would pass without
    // comparing anything.
    ASSERT_GE(documents.size(), 8u);
    // The fixed seed makes the sampled elements repeat from run to run. One generator serves all
    // documents in turn, so adding a large document changes the choice in those after it.
    std::mt19937 random(81);
    Tally tally;
    for (const auto &document : documents) {
        compareAll(document.name, document.text, random, tally);
    }
    // At least half must come from the tree. Multiplying avoids integer division: 21 of 42 passes,
    // 20 of 42 fails.
    EXPECT_GE(tally.fromTree * 2, tally.compared) << tally.fromTree << " of " << tally.compared;
}

TEST(SmevWriter, AgreesOnSmevMessages)
{
    // The windows-1251 row ends each `\xC1` with a character that is no hex digit, since a hex
    // escape would swallow one. Its characters beyond U+FFFF are written as references, as that
    // encoding lacks them, and become surrogate pairs in the tree. The last row binds two prefixes
    // to one URI.
    const std::string messages[] = {
        benchmarkMessage(300),
        // A request whose prefixes are already the SMEV transform's.
        "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
        "<ns1:SendRequestRequest xmlns:ns1=\"urn://x-artefacts-smev-gov-ru/services/"
        "message-exchange/types/1.1\"><ns1:SenderProvidedRequestData Id=\"SIGNED_BY_CONSUMER\">"
        "<ns1:MessageID>db0486d0-3c08-11e5-95e2-d4c9eff07b77</ns1:MessageID>"
        "<ns2:MessagePrimaryContent xmlns:ns2=\"urn://x-artefacts-smev-gov-ru/services/"
        "message-exchange/types/basic/1.1\"><ns3:Request xmlns:ns3=\"urn://example/request\">"
        "Справка о доходах</ns3:Request></ns2:MessagePrimaryContent>"
        "</ns1:SenderProvidedRequestData><ns1:CallerInformationSystemSignature/>"
        "</ns1:SendRequestRequest></S:Body></S:Envelope>",
        // The canonicaliser's own table.
        R"(<root xmlns="urn:a" xmlns:u="urn:unused"><child/></root>)",
        R"(<a:r xmlns:a="urn:A"><b:s xmlns:b="urn:B"/><b:s xmlns:b="urn:B"/></a:r>)",
        R"(<a:e xmlns:a="urn:A" xmlns:c="urn:C" c:y="2" a:x="1"/>)",
        R"(<e xmlns="urn:E" b="1" a="2" xmlns:z="urn:z" xmlns:m="urn:m" z:k="3" m:k="4"/>)",
        R"(<e xmlns="urn:E" xmlns:p="urn:p" p:b="1" p:a="2" p:B="3"/>)",
        "<e xmlns=\"urn:E\"><f/><g> \n\t\r </g><h> a\n b </h></e>",
        R"(<?xml version="1.0"?><!DOCTYPE e SYSTEM "e.dtd"><?pi x?><!--c-->)"
        R"(<e xmlns="urn:E"><!--in--><?p q?><![CDATA[a<b&c>d]]></e><!--after-->)",
        R"(<e xmlns="urn:E" v="x&amp;&lt;&quot;'y">1 &lt; 2 &amp;&amp; 3 &gt; 2</e>)",
        R"(<д:корень xmlns:д="urn:д" атрибут="значение">Текст</д:корень>)",
        R"(<e xmlns="urn:E" xmlns:p="urn:p" xml:lang="ru" p:a="1" b="2"/>)",
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
        "<e xmlns=\"urn:E\" v=\"&#x1F600;\xC1&#x10FFFF;\">&#x1F600;\xC1&#65536;</e>",
        R"(<a xmlns="urn:a"><b xmlns="urn:b"><c xmlns="urn:a"/></b></a>)",
        R"(<p:a xmlns:p="urn:p" xmlns:q="urn:p" p:x="1" q:y="2"><q:b p:z="3"/></p:a>)",
    };
    std::mt19937 random(82);
    Tally tally;
    for (const std::string &message : messages) {
        compareAll(message.substr(0, 60), message, random, tally);
    }
    // The floor is nine in ten here, for ordinary messages: 45 of 50 passes, 44 of 50 fails.
    EXPECT_GE(tally.fromTree * 10, tally.compared * 9)
        << tally.fromTree << " of " << tally.compared;
}

TEST(SmevWriter, AgreesOnGeneratedDocuments)
{
    // The seed of each document is its number: a failure names it.
    constexpr unsigned kDocuments = 600;
    // The loop ends after five differing documents, which keeps the output readable when one cause
    // breaks many.
    unsigned failures = 0;
    unsigned parsed = 0;
    Tally tally;
    for (unsigned seed = 1; seed <= kDocuments && failures < 5; ++seed) {
        const std::string text = xml::testing::MessageMaker(seed).make();
        try {
            // The probe only finds out whether the text parses; `compareAll` parses it again for
            // itself. Documents refused here are skipped and do not count in `parsed`.
            XmlDocument probe(text.data(), static_cast<unsigned>(text.size()));
        } catch (...) {
            continue; // two prefixes of one namespace on one attribute name
        }
        ++parsed;
        // A generator of its own for each document, so a failing seed can be run alone and still
        // choose the same elements.
        std::mt19937 random(seed);
        if (!compareAll("generated document " + std::to_string(seed), text, random, tally, 12)) {
            ++failures;
            ADD_FAILURE() << "document " << seed << ":\n" << shortened(text);
        }
    }
    // At least 300 of the 600 must parse, or the generator has stopped testing much. Stopping
    // early after five differences can trip this too, so look at those failures first.
    EXPECT_GE(parsed, kDocuments / 2);
    EXPECT_GE(tally.fromTree * 3, tally.compared) << tally.fromTree << " of " << tally.compared;
}

// Far beyond what the parser takes: 100,000 nested elements each redeclaring a prefix, and
// one element with 5,000 declarations, made as trees.
TEST(SmevWriter, DeepAndWideTreesAsBefore)
{
    const auto document = xml::testing::parse(R"(<p:top xmlns:p="urn:0"/>)");
    xercesc::DOMDocument *tree = document.document();
    xercesc::DOMElement *deep = tree->createElementNS(u"urn:0", u"p:deep");
    // `createElementNS` gives the element its URI but makes no declaration; the `xmlns:p`
    // attribute has to be set by hand for the prefix to be bound in the tree.
    deep->setAttributeNS(u"http://www.w3.org/2000/xmlns/", u"xmlns:p", u"urn:0");
    tree->getDocumentElement()->appendChild(deep);
    xercesc::DOMElement *parent = deep;
    // Starts at 1 because `deep` is the first level. `i % 7` differs between neighbours (urn:6 is
    // followed by urn:0), so no declaration repeats its parent's and each level has to write its
    // own. A walk that recursed for each level would need 100,000 frames.
    for (int i = 1; i < 100000; ++i) {
        const std::u16string uri = u"urn:" + xml::toXml(std::to_wstring(i % 7));
        xercesc::DOMElement *child = tree->createElementNS(uri.c_str(), u"p:e");
        child->setAttributeNS(u"http://www.w3.org/2000/xmlns/", u"xmlns:p", uri.c_str());
        parent->appendChild(child);
        parent = child;
    }
    parent->appendChild(tree->createTextNode(u"end"));
    xercesc::DOMElement *wide = tree->createElementNS(u"urn:0", u"p:wide");
    // None of these prefixes is used by the element's own name: `p` is bound on the top element,
    // outside this start, and has to be found there.
    for (int i = 0; i < 5000; ++i) {
        const std::u16string number = xml::toXml(std::to_wstring(i));
        wide->setAttributeNS(u"http://www.w3.org/2000/xmlns/",
                             (u"xmlns:q" + number).c_str(),
                             (u"urn:" + number).c_str());
    }
    // This attribute makes `q7` the only one of the 5,000 declarations that the exclusive form has
    // to write.
    wide->setAttributeNS(u"urn:7", u"q7:a", u"x");
    tree->getDocumentElement()->appendChild(wide);
    for (xercesc::DOMElement *start : {deep, wide}) {
        EXPECT_TRUE(xml::internal::SmevWriter::matchesReadForm(start));
        const auto made = smevOutcome(tree, start, true);
        // Two equal errors would satisfy the comparison below, so success is required first.
        EXPECT_EQ(made.error, "");
        EXPECT_EQ(made, smevOutcome(tree, start, false));
    }
}
