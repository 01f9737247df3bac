/*
 * Exercises XmlDocument from parsing through selection to serialisation, mostly by parsing short
 * literals and comparing names, counts, error codes or written bytes. Failures are read through
 * codeOf(): 31006 stands for a failed parse, 31008 for a failed serialisation and 31009 for a
 * failed XPath expression. Further tests cover the depth and attribute limits, large documents,
 * reuse of a previous document's memory, and characters the output encoding cannot hold.
 */
#include "xml/xml_document/xml_document.h"

#include "shared/encoding.h"
#include "shared/exception.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace orvalen::plugin;
using xml::XmlDocument;
using xml::XmlElement;

namespace {

// The marker keeps a missing attribute distinct from an empty one in comparisons.
std::wstring opt(const boost::optional<std::wstring> &value)
{
    return value ? *value : L"<none>";
}

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

// Shows an element as "qualified name#id", such as "r:item#2", so that one string tells which
// element was found. An element without an id ends in "#", and no element gives "none".
std::wstring name(const boost::optional<XmlElement> &element)
{
    return element ? element->qualifiedName() + L"#" + element->findAttribute(L"id").value_or(L"")
                   : L"none";
}

// Turns the outcome into a number: the code of the exception, or 0 when nothing was thrown. Other
// exception types are not caught and fail the test that called it.
int codeOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

// The root has six element children: three r:item, one o:item and two plain. r:leaf lies one level
// deeper, which separates searches among children from searches among descendants. The declaration
// must be the very first text, so the literal starts with it.
const char *const sample = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- leading comment -->
<r:root xmlns:r="urn:root" xmlns:o="urn:other" id="root">
  <r:item id="1"/>
  <r:item id="2"><r:leaf id="2.1">text</r:leaf></r:item>
  <o:item id="o1"/>
  <r:item id="3"/>
  <plain id="p1"/>
  <plain id="p2"/>
</r:root>)";

} // namespace

TEST(XmlDocument, EncodingFromTheDeclaration)
{
    // The declared name is mapped to one of three output encodings: an alias such as CP1251 counts
    // as windows-1251, while a missing declaration or a name outside the table gives Utf8.
    const struct
    {
        const char *declaration;
        XmlDocument::Encoding expected;
    } cases[] = {
        {R"(<?xml version="1.0" encoding="WINDOWS-1251"?>)", XmlDocument::Windows1251},
        {R"(<?xml version="1.0" encoding="CP1251"?>)", XmlDocument::Windows1251},
        {R"(<?xml version="1.0" encoding="utf-8"?>)", XmlDocument::Utf8},
        {R"(<?xml version="1.0" encoding="UTF-16"?>)", XmlDocument::Utf16},
        {R"(<?xml version="1.0" encoding="KOI8-R"?>)", XmlDocument::Utf8},
        {R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", XmlDocument::Utf8},
        {R"(<?xml version="1.0"?>)", XmlDocument::Utf8},
        {"", XmlDocument::Utf8},
    };

    for (const auto &row : cases) {
        const std::string text = std::string(row.declaration) + "<a/>";
        if (std::string(row.declaration).find("UTF-16") != std::string::npos) {
            // The declaration must match the bytes: write UTF-16LE with a byte-order mark.
            std::string bytes = "\xFF\xFE";
            // The declaration is plain ASCII, so UTF-16LE is each byte followed by a zero byte.
            for (const char c : text) {
                bytes += c;
                bytes += '\0';
            }
            EXPECT_EQ(parse(bytes).encoding(), row.expected) << row.declaration;
            continue;
        }
        EXPECT_EQ(parse(text).encoding(), row.expected) << row.declaration;
    }
    // The name "UTF-16LE" parses, yet it is not the table's "UTF-16", so the document falls back
    // to Utf8 for output.
    std::string utf16le = "\xFF\xFE";
    for (const char c : std::string(R"(<?xml version="1.0" encoding="UTF-16LE"?><a/>)")) {
        utf16le += c;
        utf16le += '\0';
    }
    EXPECT_EQ(parse(utf16le).encoding(), XmlDocument::Utf8);
    EXPECT_EQ(XmlDocument::encodingName(XmlDocument::Windows1251), L"windows-1251");
    EXPECT_EQ(XmlDocument::encodingName(XmlDocument::Utf8), L"utf-8");
    EXPECT_EQ(XmlDocument::encodingName(XmlDocument::Utf16), L"utf-16");
    // A value outside the enumeration gives an empty name.
    EXPECT_EQ(XmlDocument::encodingName(static_cast<XmlDocument::Encoding>(9)), L"");
}

TEST(XmlDocument, Windows1251DocumentSerialisedAsUtf8)
{
    const std::string text = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                             "<\xE4\xEE\xEA>\xCF\xF0\xE8\xE2\xE5\xF2</\xE4\xEE\xEA>";
    const auto document = parse(text);
    EXPECT_EQ(document.root().localName(), L"док");
    EXPECT_EQ(document.root().text(), L"Привет");
    // The declaration follows the encoding asked for, not the one the document was read in, and it
    // must stand at offset 0.
    const std::string utf8 = document.content<std::string>(XmlDocument::Utf8, false);
    EXPECT_EQ(utf8.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"", 0), 0U) << utf8;
    EXPECT_NE(utf8.find("<док>Привет</док>"), std::string::npos) << utf8;
    const std::string cp1251 = document.content<std::string>(XmlDocument::Windows1251, false);
    EXPECT_NE(cp1251.find("encoding=\"windows-1251\""), std::string::npos);
    EXPECT_NE(cp1251.find("\xCF\xF0\xE8\xE2\xE5\xF2"), std::string::npos);
    const std::string utf16 = document.content<std::string>(XmlDocument::Utf16, false);
    // The declaration alone would not prove the bytes are UTF-16, so the encoding is detected from
    // the bytes themselves.
    EXPECT_EQ(detectEncoding(reinterpret_cast<const unsigned char *>(utf16.data()), utf16.size()),
              Utf16Le);
}

TEST(XmlDocument, ContentRoundTripsAndPrettyPrints)
{
    const auto document = parse(sample);
    const std::string flat = document.content<std::string>();
    const auto again = parse(flat);
    // The whitespace between the tags of the sample does not count as children.
    EXPECT_EQ(again.root().children().size(), 6U);
    // Parsing the output and writing it once more must change nothing, so serialisation is stable
    // after the first pass.
    EXPECT_EQ(again.content<std::string>(), flat);
    const std::string pretty =
        parse("<a><b><c/></b></a>").content<std::string>(XmlDocument::Utf8, true);
    // Pretty printing puts <b> on a line of its own, indented by two spaces at the first level.
    EXPECT_NE(pretty.find("\n  <b>"), std::string::npos) << pretty;
    const std::string plain =
        parse("<a><b><c/></b></a>").content<std::string>(XmlDocument::Utf8, false);
    EXPECT_NE(plain.find("<a><b><c/></b></a>"), std::string::npos) << plain;
}

TEST(XmlDocument, StreamConstructorReadsTheRestOfTheStream)
{
    std::string big = "<r>";
    // Builds over half a megabyte, so the stream is read in many pieces and the two-byte letters
    // can fall across their borders.
    for (int i = 0; i < 20000; ++i) {
        big += "<i n=\"" + std::to_string(i) + "\">значение</i>";
    }
    big += "</r>";
    std::istringstream in("skip" + big);
    // Moves past "skip", so the document must be read from the current position and not from the
    // start of the stream.
    in.ignore(4);
    const XmlDocument document(in);
    const auto items = document.root().children();
    ASSERT_EQ(items.size(), 20000U);
    EXPECT_EQ(opt(items.back().findAttribute(L"n")), L"19999");
    EXPECT_EQ(items.back().text(), L"значение");
}

TEST(XmlDocument, NonFatalErrorsDoNotStopParsing)
{
    // An xml:space value other than "default" or "preserve" is an error, not a fatal one.
    const auto document = parse(R"(<a xml:space="sometimes"><b/></a>)");
    EXPECT_EQ(document.root().children().size(), 1U);
}

TEST(XmlDocument, ExternalEntitiesAreNeverFetched)
{
    // The cases cover an external general entity, an external DTD subset, an external parameter
    // entity and an entity behind a network URL.
    const char *const cases[] = {
        R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)",
        R"(<!DOCTYPE a SYSTEM "file:///etc/passwd"><a/>)",
        R"(<!DOCTYPE a [<!ENTITY % p SYSTEM "file:///etc/passwd"> %p;]><a/>)",
        R"(<!DOCTYPE a [<!ENTITY x SYSTEM "http://127.0.0.1:1/x">]><a>&x;</a>)",
    };
    for (const char *text : cases) {
        // Either outcome is accepted: the document parses without the file's text in it, or the
        // parse fails with 31006.
        try {
            const auto document = parse(text);
            EXPECT_EQ(document.content<std::string>().find("root:"), std::string::npos) << text;
        } catch (const exception::XmlException &error) {
            EXPECT_EQ(error.code().value(), 31006) << text;
        }
    }
}

TEST(XmlDocument, DeclaredEntitiesAreNotExpanded)
{
    // The well-formedness scanner reads no DTD, so no declared entity is ever expanded:
    // an exponential entity bomb fails at once like any undeclared entity.
    std::string bomb = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxx\">";
    // Each entity is ten of the one before, so with 10 characters in e0 a full expansion of e9
    // would reach 10 to the power of 10 characters.
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            bomb += "&e" + std::to_string(i - 1) + ";";
        }
        bomb += "\">";
    }
    bomb += "]><a>&e9;</a>";
    EXPECT_EQ(codeOf([&] { parse(bomb); }), 31006);
    // A single harmless internal entity fails in the same way, so it is the declaration being
    // ignored that matters, not the size of the expansion.
    EXPECT_EQ(codeOf([&] { parse(R"(<!DOCTYPE a [<!ENTITY n "name">]><a>&n;</a>)"); }), 31006);
    // The predefined entities and character references are read as usual.
    EXPECT_EQ(parse("<!DOCTYPE a><a>&lt;&amp;&#x44F;</a>").root().text(), L"<&я");
    // However many of them a large document holds.
    std::string many = "<a>";
    for (int i = 0; i < 60000; ++i) {
        many += "&amp;";
    }
    EXPECT_EQ(parse(many + "</a>").root().text().size(), 60000U);
}

TEST(XmlDocument, SelectElement)
{
    const auto document = parse(sample);

    // Expected values are in the form that name() produces. The rows also separate a valid
    // expression that yields no element, which gives "none", from a broken one, which other tests
    // expect to throw.
    const struct
    {
        const wchar_t *xpath;
        const wchar_t *expected;
    } cases[] = {
        {L"/r:root/r:item[2]", L"r:item#2"},
        {L"//r:leaf", L"r:leaf#2.1"},
        {L"//o:item", L"o:item#o1"},
        {L"//*[local-name()='item'][@id='3']", L"r:item#3"},
        {L"//plain", L"plain#p1"},
        {L"//item", L"none"},                            // unprefixed names match no namespace only
        {L"//r:item/@id", L"none"},                      // attribute node
        {L"count(//r:item)", L"none"},                   // number
        {L"string(//r:leaf)", L"none"},                  // string
        {L"//r:leaf/text()", L"none"},                   // text node only
        {L"//r:nothing", L"none"},                       // empty set
        {L"(//r:leaf/text() | //o:item)", L"o:item#o1"}, // first element of a mixed set
    };

    for (const auto &row : cases) {
        EXPECT_EQ(name(document.selectElement(row.xpath)), row.expected) << row.xpath;
    }
}

TEST(XmlDocument, SelectElementFromContextAndPrefixDeclaredDeep)
{
    const auto document = parse(R"(<a><b id="b1"><c id="c1"/></b><b id="b2"><c id="c2"/>)"
                                R"(<x:d xmlns:x="urn:x" id="d"/></b></a>)");
    // The second b serves as context: the relative path "c" must find c2 there, while c1 comes
    // first in the document.
    const auto second = document.selectElement(L"/a/b[2]");
    ASSERT_TRUE(second);
    EXPECT_EQ(name(document.selectElement(L"c", second)), L"c#c2");
    EXPECT_EQ(name(document.selectElement(L"./c", second)), L"c#c2");
    // The prefix x is declared only on the element being searched for, deep in the tree, and the
    // expression can use it all the same.
    EXPECT_EQ(name(document.selectElement(L"//x:d")), L"x:d#d");
    // A prefix declared nowhere is an error of the expression, not an empty result.
    EXPECT_EQ(codeOf([&] { document.selectElement(L"//y:d"); }), 31009);
}

TEST(XmlDocument, ElementsByNamespaceAndLocalName)
{
    const auto document = parse(sample);
    // The sample's urn:root namespace holds five elements: the root, three items and the leaf.
    // With any namespace, "item" also matches o:item, which makes four.
    EXPECT_EQ(document.elements(L"urn:root", L"item").size(), 3U);
    EXPECT_EQ(document.elements(L"*", L"item").size(), 4U);
    EXPECT_EQ(document.elements(L"urn:root", L"*").size(), 5U);
    // An empty namespace selects elements that are in none, here the two plain ones.
    EXPECT_EQ(document.elements(L"", L"plain").size(), 2U);
    EXPECT_TRUE(document.elements(L"urn:none", L"item").empty());
    EXPECT_EQ(document.root().element(), document.document()->getDocumentElement());
}

TEST(XmlDocument, CopiesShareTheDocument)
{
    // The copy is declared outside the block so that it outlives the original: the tree must stay
    // alive through the copy and carry the change made through the original.
    boost::optional<XmlDocument> copy;
    {
        const auto document = parse(sample);
        copy = document;
        document.root().setAttribute(L"changed", L"yes");
    }
    EXPECT_EQ(opt(copy->root().findAttribute(L"changed")), L"yes");
}

TEST(XmlDocument, DocumentsOnSeveralThreads)
{
    std::vector<std::thread> threads;
    // Each thread writes to its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> found(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &found] {
            for (int i = 0; i < 50; ++i) {
                const auto document = parse(sample);
                found[t] += document.selectElement(L"//r:leaf") ? 1 : 0;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // Each of the four threads must find the leaf in all of its 50 documents.
    EXPECT_EQ(found, std::vector<int>(4, 50));
}

TEST(XmlDocument, SerialisationThatCannotBeWrittenFails)
{
    // A name the chosen encoding cannot write stops the serializer part-way: that is an
    // error, not a shortened document.
    const auto document = parse("<a>x</a>");
    // These characters are missing from windows-1251, and an element name cannot hold a character
    // reference in their place.
    document.root().appendChild(L"漢字", nullptr, nullptr);
    EXPECT_EQ(codeOf([&] { document.content<std::string>(XmlDocument::Windows1251, false); }),
              31008);
    // Text and attribute values the encoding lacks become character references.
    const auto values = parse("<a/>");
    values.root().setAttribute(L"v", L"漢");
    values.root().setText(L"字");
    const std::string text = values.content<std::string>(XmlDocument::Windows1251, false);
    EXPECT_NE(text.find("<a v=\"&#x6F22;\">&#x5B57;</a>"), std::string::npos) << text;
    // The same tree goes out whole in UTF-8, so the failure above comes from the chosen encoding
    // and not from the document.
    EXPECT_NE(document.content<std::string>(XmlDocument::Utf8, false).find("<漢字/>"),
              std::string::npos);
}

namespace {

// Builds one chain of elements: nested(2) gives <e><e></e></e>, whose depth equals the argument.
std::string nested(unsigned levels)
{
    std::string text;
    for (unsigned i = 0; i < levels; ++i) {
        text += "<e>";
    }
    for (unsigned i = 0; i < levels; ++i) {
        text += "</e>";
    }
    return text;
}

// Puts distinct names a0, a1 and so on on one element, since a repeated attribute name is a
// well-formedness error.
std::string withAttributes(unsigned count)
{
    std::string text = "<r><e";
    for (unsigned i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "=\"v\"";
    }
    return text + "/></r>";
}

// Tells three outcomes apart: the attached message, an empty string for an exception without one,
// and "<no error>" when nothing was thrown.
std::string messageOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const exception::Exception &error) {
        const std::string *message = boost::get_error_info<exception::Message_>(error);
        return message ? *message : std::string();
    }
    return "<no error>";
}

} // namespace

TEST(XmlDocument, NestingAndAttributesWithinTheLimitsParseAndSerialise)
{
    const auto count = [](const std::string &text, const std::string &what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };

    // A chain of 1000 levels is written with 999 end tags, because the empty innermost element
    // becomes <e/>. The 1000 attributes sit on a single element and are counted by their values.
    const struct
    {
        std::string text;
        const char *marker;
        std::size_t expected;
    } cases[] = {
        {nested(1000), "</e>", 999},
        {withAttributes(1000), "=\"v\"", 1000},
    };

    for (const auto &row : cases) {
        const XmlDocument document = parse(row.text);
        const std::string out = document.content<std::string>(XmlDocument::Utf8, false);
        EXPECT_EQ(count(out, row.marker), row.expected);
    }
}

TEST(XmlDocument, DocumentsPastTheLimitsFailAtOnceNamingTheLimit)
{
    // Both limits are tested one step past the edge, with 1001 levels and 1001 attributes.
    // Wrapping nested(1000) in <r> also makes 1001 levels, while two siblings of 999 under <r>
    // reach only 1000 and must parse.
    const struct
    {
        std::string text;
        const char *limit;
    } cases[] = {
        {nested(1001), "1000 levels"},
        {nested(100000), "1000 levels"},
        {"<r>" + nested(1000) + "</r>", "1000 levels"},
        {withAttributes(1001), "1000 attributes"},
        // Siblings do not add to the depth.
        {"<r>" + nested(999) + nested(999) + "<x/></r>", nullptr},
    };

    for (const auto &row : cases) {
        const auto action = [&] { parse(row.text); };
        // A null limit marks the row that has to parse without error.
        if (row.limit == nullptr) {
            EXPECT_EQ(codeOf(action), 0);
            continue;
        }
        EXPECT_EQ(codeOf(action), 31006) << row.limit;
        // The message must name the limit, because code 31006 alone is shared with other parse
        // failures.
        EXPECT_NE(messageOf(action).find(row.limit), std::string::npos) << messageOf(action);
    }
}

// Failing expressions answer 31009 and leave nothing on the standard streams: standard output
// carries the host's messages.
TEST(XmlDocument, XPathErrorsWriteNothingToStandardStreams)
{
    const auto document = parse(R"(<a xmlns:x="urn:x"><x:b/></a>)");
    char name[] = "/tmp/xpath-streams-XXXXXX";
    // Both streams are redirected at descriptor level, so output that bypasses the C++ stream
    // objects is caught too.
    const int captured = ::mkstemp(name);
    ASSERT_GE(captured, 0);
    // Flushed before the switch, or text buffered by earlier output would land in the captured
    // file and count against the expressions.
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates of the original descriptors are kept so that the streams can be restored
    // afterwards.
    const int savedOut = ::dup(1);
    const int savedErr = ::dup(2);
    ::dup2(captured, 1);
    ::dup2(captured, 2);
    // Codes are only collected here and checked after the streams are back, since a failure
    // reported now would go into the captured file.
    std::vector<int> codes;
    for (const wchar_t *xpath : {L"//e[@a=",
                                 L"//q:e",
                                 L"unknown-function(1)",
                                 L"count()",
                                 L"//*[",
                                 L"$undefined",
                                 L"1 +",
                                 L"//x:b/@@"}) {
        codes.push_back(codeOf([&] { document.selectElement(xpath); }));
    }
    // Flushed again before restoring, so that anything still buffered by the expressions is
    // counted in the file.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    // The end offset of the file is the number of bytes written to either stream.
    const off_t written = ::lseek(captured, 0, SEEK_END);
    ::close(captured);
    std::ifstream file(name);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    ::unlink(name);
    // All eight expressions must fail with 31009; one that succeeded would leave a 0 in the list.
    EXPECT_EQ(codes, std::vector<int>(8, 31009));
    EXPECT_EQ(written, 0) << text;
}

namespace {

/// A document of many namespaced items, several of the parser's reads long.
std::string manyItems(int count, const char *text)
{
    std::string big = "<r xmlns:p=\"urn:p\">";
    // Numbers the items from 0 in their n attribute, so that a test can check that a given item is
    // in its place.
    for (int i = 0; i < count; ++i) {
        big += "<p:i n=\"" + std::to_string(i) + "\">" + text + "</p:i>";
    }
    return big + "</r>";
}

} // namespace

TEST(XmlDocument, WriteGivesTheContentBytesOrFails)
{
    // The item text mixes Cyrillic, an escaped ampersand and a CDATA section, so both ways of
    // writing must agree on escaping as well as on plain text.
    const auto document = parse(manyItems(2000, "текст &amp; <![CDATA[<x>]]>"));
    for (const auto encoding : {XmlDocument::Utf8, XmlDocument::Windows1251}) {
        std::ostringstream out;
        document.write(out, encoding, false);
        EXPECT_EQ(out.str(), document.content<std::string>(encoding, false)) << encoding;
    }
    // An output that stops taking bytes part-way is a failed serialisation.
    std::ostringstream closed;
    // The stream refuses output from the start, and write() must report that instead of returning
    // normally.
    closed.setstate(std::ios::badbit);
    EXPECT_EQ(codeOf([&] { document.write(closed); }), 31008);
    const auto unwritable = parse("<a>x</a>");
    unwritable.root().appendChild(L"漢字", nullptr, nullptr);
    std::ostringstream out;
    EXPECT_EQ(codeOf([&] { unwritable.write(out, XmlDocument::Windows1251, false); }), 31008);
}

// Content written beside the tree lands where the document element's first child begins,
// after its start tag; content that fails, or a document element without a child to put it
// before, is a failed serialisation.
TEST(XmlDocument, ContentWrittenBesideTheTreeStandsBeforeTheFirstChild)
{
    // The instructions around the root make the document element neither the first nor the last
    // node, so the content has to be placed by the root's first child and not by the document's.
    const auto document = parse("<?p x?><r a=\"1\"><last/></r><?q?>");
    std::ostringstream out;
    document.write(out, XmlDocument::Utf8, false, [](std::ostream &to) { to << "<kept>t</kept>"; });
    const std::string whole = document.content<std::string>();
    const std::size_t last = whole.find("<last/>");
    ASSERT_NE(last, std::string::npos);
    // The expected output is the ordinary serialisation with the extra content spliced in just
    // before <last/>.
    EXPECT_EQ(out.str(), whole.substr(0, last) + "<kept>t</kept>" + whole.substr(last));

    std::ostringstream failing;
    EXPECT_EQ(codeOf([&] {
                  document.write(failing, XmlDocument::Utf8, false, [](std::ostream &to) {
                      to.setstate(std::ios::badbit);
                  });
              }),
              31008);
    EXPECT_EQ(codeOf([&] {
                  document.write(failing, XmlDocument::Utf8, false, [](std::ostream &) {
                      throw std::runtime_error("the content failed");
                  });
              }),
              31008);
    // Without a child there is no place to insert the content, so the write fails instead of
    // dropping it.
    const auto childless = parse("<r/>");
    std::ostringstream nowhere;
    EXPECT_EQ(codeOf([&] {
                  childless.write(
                      nowhere, XmlDocument::Utf8, false, [](std::ostream &to) { to << "x"; });
              }),
              31008);
}

// A tree of a few hundred megabytes: its memory comes from many regions, most of them made
// ready while the parser was filling the one before.
TEST(XmlDocument, ALargeDocumentIsWholeInEveryRegion)
{
    const int count = 120000;
    const std::string text = manyItems(count, "значение документа");
    const XmlDocument document = parse(text);
    const auto items = document.root().children();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    // Steps of 9973 check 13 items spread over the whole tree, numbers 0 to 119676, instead of
    // comparing all 120000.
    for (int i = 0; i < count; i += 9973) {
        EXPECT_EQ(opt(items[i].findAttribute(L"n")), std::to_wstring(i));
        EXPECT_EQ(items[i].text(), L"значение документа");
    }
    // The last item is checked on its own, because the steps above stop short of it.
    EXPECT_EQ(opt(items.back().findAttribute(L"n")), std::to_wstring(count - 1));
    // Writing the tree and reading it back visits every node, not just the sampled ones.
    EXPECT_EQ(parse(document.content<std::string>()).root().children().size(),
              static_cast<std::size_t>(count));
}

// A document parsed in the memory of one that is gone (several regions of it, and more
// needed) is the one parsed afresh; one whose previous document has another copy leaves that
// copy whole.
TEST(XmlDocument, ADocumentParsedInTheMemoryOfThePreviousOneIsTheSame)
{
    const std::string first = manyItems(120000, "первый документ");
    const std::string second = manyItems(150000, "второй, длиннее");
    // The reference result comes from a parse that was given no earlier document.
    const std::string expected = parse(second).content<std::string>();

    std::istringstream in(second);
    // The first document is a temporary with no other copy, so its memory is free to be taken
    // over. The second text is longer and has more items, so that memory does not suffice.
    const XmlDocument again(in, parse(first));
    // Compared as a boolean, so a mismatch does not print two texts of several megabytes.
    EXPECT_TRUE(again.content<std::string>() == expected);
    EXPECT_EQ(again.root().children().size(), 150000U);

    const XmlDocument kept = parse(first);
    // The copy shares its tree with `kept`, so moving the copy in must not give that tree's memory
    // away.
    XmlDocument copy = kept;
    std::istringstream more(second);
    const XmlDocument beside(more, std::move(copy));
    EXPECT_TRUE(beside.content<std::string>() == expected);
    // The older document is read after the new parse; its count and last text would be wrong if
    // its memory had been reused.
    EXPECT_EQ(kept.root().children().size(), 120000U);
    EXPECT_EQ(kept.root().children().back().text(), L"первый документ");

    // A parse that fails in the spare memory raises as any parse.
    std::istringstream broken("<r><e></r>");
    EXPECT_EQ(codeOf([&] { XmlDocument(broken, parse(first)); }), 31006);
}

namespace {

/// Text and an attribute value with characters beyond the BMP (at both ends of the range),
/// characters windows-1251 lacks, and ones it has.
const std::wstring astralText = L"\U0001F600Б\U00010000x\U0010FFFFé漢";
const std::wstring astralValue = L"\U0001F600\U00010000\U0010FFFFéБ";

/// Every character reference of half a surrogate pair in `text`.
std::vector<std::string> surrogateReferences(const std::string &text)
{
    std::vector<std::string> found;
    // Resumes two characters past each "&#", just behind the marker already handled.
    for (std::size_t at = text.find("&#"); at != std::string::npos; at = text.find("&#", at + 2)) {
        const std::size_t end = text.find(';', at);
        const std::string digits = text.substr(at + 2, end - at - 2);
        // A reference is hexadecimal after an x and decimal otherwise: "x1F600" is read in base 16
        // without its x, "128512" in base 10, and both give the same code.
        const unsigned long code = digits[0] == 'x' ? std::stoul(digits.substr(1), nullptr, 16)
                                                    : std::stoul(digits, nullptr, 10);
        // D800 to DFFF are the surrogate code points, which XML does not allow as characters, so a
        // reference to one means a pair was written as two halves.
        if (code >= 0xD800 && code <= 0xDFFF) {
            found.push_back(text.substr(at, end - at + 1));
        }
    }
    return found;
}

} // namespace

TEST(XmlDocument, CharactersBeyondTheBmpAreWrittenAsOneReferenceEach)
{
    // The same characters in documents of several encodings; each is written back in the
    // encoding the signers use (its own) and in every encoding of the table.
    const struct
    {
        const char *name;
        std::string text;
        // The document written in its own encoding holds this, byte for byte.
        std::string expected;
    } cases[] = {
        {"windows-1251 references",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
         "<r a=\"&#x1F600;&#x10000;&#x10FFFF;&#xE9;\xC1\">"
         "&#x1F600;\xC1&#x10000;x&#x10FFFF;&#xE9;&#x6F22;</r>",
         "<r a=\"&#x1F600;&#x10000;&#x10FFFF;&#xE9;\xC1\">"
         "&#x1F600;\xC1&#x10000;x&#x10FFFF;&#xE9;&#x6F22;</r>"},
        {"windows-1251 decimal references",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
         "<r a=\"&#128512;&#65536;&#1114111;&#233;\xC1\">"
         "&#128512;\xC1&#65536;x&#1114111;&#233;&#28450;</r>",
         "<r a=\"&#x1F600;&#x10000;&#x10FFFF;&#xE9;\xC1\">"
         "&#x1F600;\xC1&#x10000;x&#x10FFFF;&#xE9;&#x6F22;</r>"},
        {"KOI8-R", // Б is 0xE2
         "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>"
         "<r a=\"&#x1F600;&#x10000;&#x10FFFF;&#xE9;\xE2\">"
         "&#x1F600;\xE2&#x10000;x&#x10FFFF;&#xE9;&#x6F22;</r>",
         "<r a=\"\U0001F600\U00010000\U0010FFFFéБ\">\U0001F600Б\U00010000x\U0010FFFFé漢</r>"},
        {"ISO-8859-1", // é is 0xE9
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
         "<r a=\"&#x1F600;&#x10000;&#x10FFFF;\xE9&#x411;\">"
         "&#x1F600;&#x411;&#x10000;x&#x10FFFF;\xE9&#x6F22;</r>",
         "<r a=\"\U0001F600\U00010000\U0010FFFFéБ\">\U0001F600Б\U00010000x\U0010FFFFé漢</r>"},
        {"UTF-8 unchanged",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<r a=\"\U0001F600\U00010000\U0010FFFFéБ\">\U0001F600Б\U00010000x\U0010FFFFé漢</r>",
         "<r a=\"\U0001F600\U00010000\U0010FFFFéБ\">\U0001F600Б\U00010000x\U0010FFFFé漢</r>"},
    };

    for (const auto &row : cases) {
        const XmlDocument document = parse(row.text);
        // Reading is checked before writing, so a failure further down points at the serializer
        // and not at the parser.
        ASSERT_EQ(document.root().text(), astralText) << row.name;
        ASSERT_EQ(opt(document.root().findAttribute(L"a")), astralValue) << row.name;

        // Input in KOI8-R or ISO-8859-1 has Utf8 as its own output encoding, which is why those
        // rows expect UTF-8 bytes. References read as decimal are written back in hexadecimal:
        // &#128512; becomes &#x1F600;.
        std::ostringstream own;
        document.write(own, document.encoding(), false);
        EXPECT_NE(own.str().find(row.expected), std::string::npos) << row.name << ": " << own.str();

        for (const auto encoding : {XmlDocument::Windows1251, XmlDocument::Utf8}) {
            const std::string written = document.content<std::string>(encoding, false);
            // An empty list means that no character beyond the BMP was split into two references.
            EXPECT_EQ(surrogateReferences(written), std::vector<std::string>())
                << row.name << " as " << encoding << ": " << written;
            // The output is parsed again, so the references must not only look right but also read
            // back as the same characters.
            const XmlDocument again = parse(written);
            EXPECT_EQ(again.root().text(), astralText) << row.name << " as " << encoding;
            EXPECT_EQ(opt(again.root().findAttribute(L"a")), astralValue)
                << row.name << " as " << encoding;
        }
        // UTF-16 holds these characters as surrogate pairs without references, so reading the text
        // back is the check here.
        const std::string utf16 = document.content<std::string>(XmlDocument::Utf16, false);
        EXPECT_EQ(parse(utf16).root().text(), astralText) << row.name << " as UTF-16";
    }
}

TEST(XmlDocument, ACharacterBeyondTheBmpWhereNoReferenceMayStandFails)
{
    // A name, a comment or an instruction cannot hold a reference: windows-1251 cannot
    // write them, and says so instead of writing a document that reads otherwise.
    for (const char *text :
         {"<e\U00010000/>", "<r><!--c\U0001F600--></r>", "<r><?pi d\U0010FFFF?></r>"}) {
        // The three texts put such a character into an element name, a comment and an instruction
        // in turn.
        const auto document = parse(text);
        EXPECT_EQ(codeOf([&] { document.content<std::string>(XmlDocument::Windows1251, false); }),
                  31008)
            << text;
        // UTF-8 can hold the character directly, so the same document must come out there with its
        // markup unchanged.
        EXPECT_NE(document.content<std::string>(XmlDocument::Utf8, false).find(text),
                  std::string::npos)
            << text;
    }
}
