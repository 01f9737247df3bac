/*
 * Compares the SMEV normal form of small XML documents with forms written out by hand. Text is
 * parsed into a document, a canonicaliser is set on it, and its output is pulled piece by piece
 * until none is left. Most tests go through one helper that does all three steps; those that need
 * the document itself, to start at an inner element or to look at it afterwards, do the steps
 * separately. The last test expects an exception in place of output.
 */
#include "xml/xml_dsign/xsec_canon_smev.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "dsign_test_environment.h"
#include "xml/xml_document/xml_document.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <string>
#include <vector>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

// Initialising this variable registers the environment before main runs, so its set-up comes
// before the first test. GoogleTest takes ownership of the raw pointer and deletes it.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

// The bytes are handed over as they are, so a document in another encoding, such as windows-1251,
// must name it in its XML declaration.
XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

// Pulls until a call returns 0, which marks the end of the output. A call may fill less than the
// piece, so only the returned count of bytes is appended.
std::string drain(XSECCanon &canonicaliser, std::size_t piece)
{
    std::string out;
    std::vector<unsigned char> buffer(piece);
    for (XMLSize_t count = canonicaliser.outputBuffer(buffer.data(), piece); count != 0;
         count = canonicaliser.outputBuffer(buffer.data(), piece)) {
        out.append(reinterpret_cast<const char *>(buffer.data()), count);
    }
    return out;
}

std::string smev(const std::string &text, std::size_t piece = 1024)
{
    // The canonicaliser gets a pointer into this document, so the document is declared first and
    // destroyed last.
    const auto document = parse(text);
    xml::XSECCanonSMEV canonicaliser(document.document());
    return drain(canonicaliser, piece);
}

} // namespace

// The normal forms the SMEV rules give for small documents, written out by hand.
TEST(XSECCanonSMEV, GoldenForms)
{
    // Prefix numbers follow the output, not the source. A declaration goes out of scope with its
    // element and its number is not used again: two siblings in urn:B get ns2 and ns3. Attributes
    // are sorted by namespace URI, then local name, with those in no namespace last, so m:k
    // (urn:m) gets ns2 although z:k (urn:z) comes first in the source.
    const struct
    {
        const char *name;
        const char *input;
        const char *expected;
    } cases[] = {
        {"default namespace and an unused prefix",
         R"(<root xmlns="urn:a" xmlns:u="urn:unused"><child/></root>)",
         R"(<ns1:root xmlns:ns1="urn:a"><ns1:child></ns1:child></ns1:root>)"},
        {"siblings declare a namespace each time",
         R"(<a:r xmlns:a="urn:A"><b:s xmlns:b="urn:B"/><b:s xmlns:b="urn:B"/></a:r>)",
         R"(<ns1:r xmlns:ns1="urn:A"><ns2:s xmlns:ns2="urn:B"></ns2:s>)"
         R"(<ns3:s xmlns:ns3="urn:B"></ns3:s></ns1:r>)"},
        {"source declarations on the root do not count",
         R"(<a:r xmlns:a="urn:A" xmlns:b="urn:B"><b:s/><b:s/></a:r>)",
         R"(<ns1:r xmlns:ns1="urn:A"><ns2:s xmlns:ns2="urn:B"></ns2:s>)"
         R"(<ns3:s xmlns:ns3="urn:B"></ns3:s></ns1:r>)"},
        {"attributes in the own and in a new namespace",
         R"(<a:e xmlns:a="urn:A" xmlns:c="urn:C" c:y="2" a:x="1"/>)",
         R"(<ns1:e xmlns:ns1="urn:A" xmlns:ns2="urn:C" ns1:x="1" ns2:y="2"></ns1:e>)"},
        {"attribute order",
         R"(<e xmlns="urn:E" b="1" a="2" xmlns:z="urn:z" xmlns:m="urn:m" z:k="3" m:k="4"/>)",
         R"(<ns1:e xmlns:ns1="urn:E" xmlns:ns2="urn:m" xmlns:ns3="urn:z" ns2:k="4" ns3:k="3" )"
         R"(a="2" b="1"></ns1:e>)"},
        {"same namespace, attributes by local name",
         R"(<e xmlns="urn:E" xmlns:p="urn:p" p:b="1" p:a="2" p:B="3"/>)",
         R"(<ns1:e xmlns:ns1="urn:E" xmlns:ns2="urn:p" ns2:B="3" ns2:a="2" ns2:b="1"></ns1:e>)"},
        {"empty elements",
         "<e xmlns=\"urn:E\"><f/><g> \n\t\r </g></e>",
         R"(<ns1:e xmlns:ns1="urn:E"><ns1:f></ns1:f><ns1:g></ns1:g></ns1:e>)"},
        {"text with a letter keeps its spaces",
         "<e xmlns=\"urn:E\"><f> a\n b </f>\n  </e>",
         "<ns1:e xmlns:ns1=\"urn:E\"><ns1:f> a\n b </ns1:f></ns1:e>"},
        {"no comments, processing instructions, document type or CDATA markers",
         R"(<?xml version="1.0"?><!DOCTYPE e SYSTEM "e.dtd"><?pi x?><!--c-->)"
         R"(<e xmlns="urn:E"><!--in--><?p q?><![CDATA[a<b&c>d]]></e><!--after-->)",
         R"(<ns1:e xmlns:ns1="urn:E">a&lt;b&amp;c&gt;d</ns1:e>)"},
        {"escaped text and attribute values",
         R"(<e xmlns="urn:E" v="x&amp;&lt;&quot;'y">1 &lt; 2 &amp;&amp; 3 &gt; 2</e>)",
         R"(<ns1:e xmlns:ns1="urn:E" v="x&amp;&lt;&quot;'y">1 &lt; 2 &amp;&amp; 3 &gt; 2</ns1:e>)"},
        {"Cyrillic text and names",
         R"(<д:корень xmlns:д="urn:д" атрибут="значение">Текст</д:корень>)",
         R"(<ns1:корень xmlns:ns1="urn:д" атрибут="значение">Текст</ns1:корень>)"},
        {"attributes of the XML namespace keep their prefix",
         R"(<e xmlns="urn:E" xmlns:p="urn:p" xml:lang="ru" p:a="1" b="2"/>)",
         R"(<ns1:e xmlns:ns1="urn:E" xmlns:ns2="urn:p" xml:lang="ru" ns2:a="1" b="2"></ns1:e>)"},
        {"characters beyond the BMP, from references of a windows-1251 document",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
         "<e xmlns=\"urn:E\" v=\"&#x1F600;\xC1&#x10FFFF;\">&#x1F600;\xC1&#65536;</e>",
         "<ns1:e xmlns:ns1=\"urn:E\" v=\"\U0001F600Б\U0010FFFF\">\U0001F600Б\U00010000</ns1:e>"},
        {"a default namespace reset is not a declaration",
         R"(<a xmlns="urn:a"><b xmlns="urn:b"><c xmlns="urn:a"/></b></a>)",
         R"(<ns1:a xmlns:ns1="urn:a"><ns2:b xmlns:ns2="urn:b"><ns1:c></ns1:c></ns2:b></ns1:a>)"},
    };

    for (const auto &row : cases) {
        EXPECT_EQ(smev(row.input), row.expected) << row.name;
    }
}

TEST(XSECCanonSMEV, SameOutputForAnyPieceSize)
{
    std::string text = R"(<r xmlns="urn:r" xmlns:x="urn:x">)";
    // Each item declares urn:x anew, so item i is written with prefix ns(i+2), from ns2 up to
    // ns301.
    for (int i = 0; i < 300; ++i) {
        text += "<x:item n=\"" + std::to_string(i) + "\" x:k=\"v\">значение " + std::to_string(i)
                + "</x:item>\n";
    }
    text += "</r>";
    const std::string whole = smev(text, 1 << 20);
    // A character beyond the BMP takes four bytes: pieces of any size give the same form.
    const std::string astral = R"(<r xmlns="urn:r" a="&#x1F600;">&#x1F600;&#x10FFFF;b</r>)";
    // U+1F600 is four bytes in UTF-8, so pieces of 1, 2 and 3 bytes must split it across calls.
    for (const std::size_t piece : {1, 2, 3, 5}) {
        EXPECT_EQ(smev(astral, piece), smev(astral)) << piece;
    }
    // Over 10240 bytes means that the run with 1024-byte pieces below needs at least eleven calls.
    EXPECT_GT(whole.size(), 1024U * 10);
    EXPECT_EQ(smev(text, 1024), whole);
    EXPECT_EQ(smev(text, 7), whole);
    // With position 0, rfind can match only at the start, which makes it a prefix test. The source
    // has n before x:k, but the attribute with a namespace must come first.
    EXPECT_EQ(whole.rfind(R"(<ns1:r xmlns:ns1="urn:r"><ns2:item xmlns:ns2="urn:x" n="0" )", 0),
              std::string::npos);
    EXPECT_EQ(
        whole.rfind(R"(<ns1:r xmlns:ns1="urn:r"><ns2:item xmlns:ns2="urn:x" ns2:k="v" n="0">)", 0),
        0U)
        << whole.substr(0, 200);
}

TEST(XSECCanonSMEV, StartingAtAnInnerElement)
{
    const auto document = parse(R"(<a:r xmlns:a="urn:A" xmlns:b="urn:B"><a:s><b:t a:x="1"/>)"
                                R"(<a:u/></a:s><a:after/></a:r>)");
    // This is a:s. Its namespace is declared on the parent, which is not written, so the output
    // has to declare it on a:s itself, and numbering starts there at ns1.
    const auto inner = document.root().children().at(0);
    xml::XSECCanonSMEV canonicaliser(document.document(), inner.element());
    EXPECT_EQ(drain(canonicaliser, 1024),
              R"(<ns1:s xmlns:ns1="urn:A"><ns2:t xmlns:ns2="urn:B" ns1:x="1"></ns2:t>)"
              R"(<ns1:u></ns1:u></ns1:s>)");
}

TEST(XSECCanonSMEV, KeepsTheCallersNames)
{
    const auto document = parse(R"(<a:r xmlns:a="urn:A" xmlns:b="urn:B" b:k="1"><a:s/></a:r>)");
    // Taken before the output is pulled, so that a renamed node or attribute would show in the
    // comparison at the end.
    const std::string before = document.content<std::string>();
    xml::XSECCanonSMEV canonicaliser(document.document());
    EXPECT_EQ(drain(canonicaliser, 1024),
              R"(<ns1:r xmlns:ns1="urn:A" xmlns:ns2="urn:B" ns2:k="1"><ns1:s></ns1:s></ns1:r>)");
    EXPECT_EQ(document.root().qualifiedName(), L"a:r");
    EXPECT_EQ(document.root().children().at(0).qualifiedName(), L"a:s");
    EXPECT_TRUE(document.root().findAttribute(L"b:k"));
    EXPECT_EQ(document.content<std::string>(), before);
}

TEST(XSECCanonSMEV, OnlyNamespaceDeclarationsAreDropped)
{
    // xmlnsX and xmlnsa merely begin with the same letters as a declaration and stay as ordinary
    // attributes, while xmlns:p goes.
    EXPECT_EQ(smev(R"(<e xmlns="urn:E" xmlns:p="urn:p" xmlnsX="1" xmlnsa="2"/>)"),
              R"(<ns1:e xmlns:ns1="urn:E" xmlnsX="1" xmlnsa="2"></ns1:e>)");
}

TEST(XSECCanonSMEV, ElementWithoutNamespaceStopsTheCanonicalisation)
{
    const struct
    {
        const char *text;
        // The quotes are part of the search: a bare b could match a letter elsewhere in the
        // message.
        const char *element;
    } cases[] = {
        {"<plain/>", "\"plain\""},
        {R"(<a xmlns="urn:a"><b xmlns=""/></a>)", "\"b\""},
        {R"(<a:r xmlns:a="urn:a"><a:s><none/></a:s></a:r>)", "\"none\""},
    };

    for (const auto &row : cases) {
        try {
            smev(row.text);
            // Reached only when nothing was thrown; it records the failure and the loop goes on.
            ADD_FAILURE() << row.text;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30037) << row.text;
            const std::string *message = boost::get_error_info<crypto::exception::Message_>(error);
            // The lookup gives null when the exception carries no message, so the test must stop
            // here before the pointer is dereferenced.
            ASSERT_NE(message, nullptr) << row.text;
            EXPECT_NE(message->find(row.element), std::string::npos) << *message;
        }
    }
}
