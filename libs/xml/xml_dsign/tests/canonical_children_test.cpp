// A document element's content kept as canonical text and written out again gives the bytes
// that the serialiser gives for the tree parsed from that text, whatever the document holds
// and however the text is cut into parts.
#include "../src/canonical_children.h"

#include "../src/canonical_markup.h"
#include "canonical_testing.h"
#include "dsign_test_environment.h"
#include "shared/exception.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/canonicalize_xml.h"
#include "xml/xml_dsign/reparse_canonical.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMText.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

// The framework owns the environment and sets it up before the first test.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

using xml::testing::exclusiveForm;
using xml::testing::parse;

/// A digest that names the length of what it read.
class LengthHash final : public crypto::IHash
{
public:
    std::string create(std::istream &data) override
    {
        std::size_t length = 0;
        char buffer[4096];
        // The last read usually comes up short and fails, but its bytes still count, hence the
        // test of gcount. For 5000 bytes the reads give 4096, then 904 with the stream failed,
        // then 0, which ends the loop.
        while (data.read(buffer, sizeof buffer) || data.gcount() > 0) {
            length += static_cast<std::size_t>(data.gcount());
        }
        return "length " + std::to_string(length);
    }

    std::string sign() override { return {}; }

    bool verify(boost::string_view) override { return false; }
};

/// What a signature adds to the document element: a child in a namespace of its own.
void addSignature(const XmlDocument &document)
{
    xercesc::DOMDocument *dom = document.document();
    xercesc::DOMElement *signature =
        dom->createElementNS(u"http://www.w3.org/2000/09/xmldsig#", u"ds:Signature");
    signature->setAttributeNS(
        u"http://www.w3.org/2000/xmlns/", u"xmlns:ds", u"http://www.w3.org/2000/09/xmldsig#");
    // The text holds characters that must be escaped, so a writer that copied it raw would be
    // caught.
    signature->appendChild(dom->createTextNode(u"value & <more>"));
    dom->getDocumentElement()->appendChild(signature);
}

/// The bytes the whole tree of the canonical form gives, with the signature added.
std::string wholeOutput(const std::string &text)
{
    // The canonical text is parsed again, so the expected bytes come from an ordinary tree built
    // from the same text that the other route keeps.
    const XmlDocument again = parse(exclusiveForm(parse(text)));
    addSignature(again);
    return again.content<std::string>();
}

// What one run of apartOutput gives. When kept is false the output came from the whole tree and
// signatures stays 0, so the tests check kept as well.
struct Apart
{
    std::string output;
    unsigned signatures = 0;
    bool kept = false;
};

/// The same written from the document element's content kept as text.
Apart apartOutput(const std::string &text)
{
    LengthHash hash;
    std::string digest;
    // Asks for the digest and for the content to be kept as text in one reading. A null children
    // pointer means that the content was not kept and is in the tree as usual.
    xml::CanonicalReading reading = xml::readCanonical(parse(text), &hash, &digest, true);
    EXPECT_FALSE(digest.empty());
    // The signature is added to the tree while the original content is outside it. The comparison
    // with wholeOutput then shows that the kept content is written before this new child.
    addSignature(reading.document);
    Apart apart;
    apart.kept = reading.children != nullptr;
    if (!reading.children) {
        apart.output = reading.document.content<std::string>();
        return apart;
    }
    apart.signatures = reading.children->signatures();
    std::ostringstream out;
    // The callback puts the kept content into the stream at the place the document's writer
    // chooses inside the document element.
    reading.document.write(
        out, XmlDocument::Utf8, false, [&](std::ostream &to) { reading.children->write(to); });
    apart.output = out.str();
    return apart;
}

/// The code of what `run` raises, 0 when it raises nothing.
template <class F>
int errorOf(F run)
{
    // Only the project's own exceptions are turned into codes; others go on to the framework and
    // fail the test.
    try {
        run();
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

/// Elements of the local name Signature inside the document element.
unsigned signaturesInside(const std::string &text)
{
    const XmlDocument document = parse(text);
    unsigned count = 0;
    for (const auto &element : document.elements(L"*", L"Signature")) {
        // The document element is left out even when it is itself a Signature. In the "signatures
        // inside" case this gives 3: the plain one, the ds one and the x one within it.
        // Signatures, Signatur and the attribute of that name do not count.
        count += element.element() != document.document()->getDocumentElement();
    }
    return count;
}

struct Case
{
    const char *name;
    const char *text;
};

// Many entries put markup characters where a scanner of tags could take them for real markup: ">"
// and "/>" inside attribute values, which the canonical form leaves unescaped, or "<" and ">"
// inside an instruction. Others cover empty elements in both spellings, namespaces undeclared half
// way down, and nodes outside the document element.
const Case cases[] = {
    {"empty document element", "<r/>"},
    {"empty document element with attributes", "<r b='2' a=\"1\" xmlns='urn:d'></r>"},
    {"text only", "<r>a &amp; b &lt; c &gt; d &#13; e ]]&gt; f</r>"},
    {"empty children", "<r><a/><b></b><c x='1'/><d><e/></d></r>"},
    {"attribute values with markup",
     "<r><a v='x&gt;y' w='&lt;/a&gt;&quot;&apos;' t='a&#9;b&#10;c&#13;d'/><b v='/>'></b></r>"},
    {"attribute values with quotes", R"(<r><a v="'>'" w='"&gt;"'>t</a></r>)"},
    {"namespaces",
     "<r xmlns='urn:d' xmlns:a='urn:a' xmlns:u='urn:u'><a:e a:x='1' y='2'><f xmlns=''><g/></f>"
     "</a:e><e xmlns:b='urn:b'><b:x/></e></r>"},
    {"instructions",
     "<?before one?><?before?><r><?in data > with < markup ?><?in?><a><?x ?"
     "?></a></r><?after "
     "x?>"},
    {"comments and CDATA",
     "<!--c--><r><!--in--><a><![CDATA[<b>&</b>]]></a><![CDATA[]]></r><!--e-->"},
    {"white space", "<r>\n  <a>\n</a>\t<b> </b>\r\n</r>\n"},
    {"characters of every length", "<r><a t='é€😀'>Бумага 😀 € é</a><б/></r>"},
    {"signatures inside",
     "<ds:Signature xmlns:ds='urn:ds'><Signature/><ds:Signature><x:Signature xmlns:x='urn:x'/>"
     "</ds:Signature><Signatures/><Signatur/><a Signature='1'/></ds:Signature>"},
    {"xml attributes and prefixes used by attributes only",
     "<r xml:lang='ru'><a xml:space='preserve' xmlns:p='urn:p' p:x='1'><b p:y='2' "
     "xmlns:p='urn:other'/></a><p:c xmlns:p='urn:p' xml:lang='en'/></r>"},
    {"a DTD with defaults", "<!DOCTYPE r [<!ATTLIST a d CDATA 'dflt'>]><r><a/><a d='own'></a></r>"},
};

TEST(CanonicalChildren, WriteWhatTheWholeTreeGives)
{
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const Apart apart = apartOutput(item.text);
        // Without this check the comparison below could pass by the whole-tree fallback alone.
        EXPECT_TRUE(apart.kept);
        EXPECT_EQ(apart.output, wholeOutput(item.text));
        EXPECT_EQ(apart.signatures, signaturesInside(item.text));
    }
}

/// A document of random markup: every kind of node, namespaces declared and undeclared at
/// random places, and the characters that are escaped.
class RandomDocument
{
public:
    // The seed fixes the whole document, so a failing one can be made again from the seed that its
    // trace shows.
    explicit RandomDocument(unsigned seed)
        : random_(seed)
    {}

    std::string make()
    {
        std::string text = pick(3) == 0 ? "<?p a?>" : "";
        element(text, 0);
        if (pick(3) == 0) {
            text += "<!--end--><?q?>";
        }
        return text;
    }

private:
    unsigned pick(unsigned count)
    {
        // Gives a number from 0 to count - 1. The count must be above zero, since the unsigned
        // subtraction would otherwise wrap around.
        return std::uniform_int_distribution<unsigned>(0, count - 1)(random_);
    }

    std::string piece()
    {
        // Each piece is well formed both as text and inside double quotes: "<", "&" and the double
        // quote come as references only. The ">" and "/>" pieces are raw on purpose, as they look
        // like the end of a tag.
        static const char *const pieces[] = {
            "a",    "Б",      "😀",     "&amp;", "&lt;", "&gt;",     "&quot;", "&apos;",
            "&#9;", "&#10;",  "&#13;", "\n",    " ",    "\t",       ">",      "/>",
            "'",    "]]&gt;", "?",     "=",     "x:y",  "&#x1F600;"};
        return pieces[pick(std::size(pieces))];
    }

    std::string value()
    {
        std::string text;
        for (unsigned i = pick(5); i > 0; --i) {
            text += piece();
        }
        return text;
    }

    std::string attributeValue()
    {
        std::string text = value();
        std::string quoted;
        for (const char c : text) {
            if (c == '"') {
                quoted += "&quot;";
            } else {
                quoted += c;
            }
        }
        // Double quotes enclose the value because an apostrophe is among the pieces.
        return "\"" + quoted + "\"";
    }

    std::string name(bool prefixed)
    {
        static const char *const names[] = {"a", "b", "Signature", "sig", "элемент", "e-1.x"};
        static const char *const prefixes[] = {"p:", "q:"};
        return (prefixed && pick(2) == 0 ? prefixes[pick(2)] : "") + std::string(names[pick(6)]);
    }

    void element(std::string &text, unsigned depth)
    {
        const std::string tag = depth == 0 ? "r" : name(true);
        text += "<" + tag;
        if (depth == 0) {
            // Both prefixes are declared on the document element, so any prefix that name picks
            // further down is bound.
            text += " xmlns:p='urn:p' xmlns:q='urn:q'";
        }
        if (pick(4) == 0) {
            text += pick(2) == 0 ? " xmlns='urn:default'" : " xmlns=''";
        }
        // The document element is left out because it already declares q, and a second declaration
        // in the same tag would not be well formed.
        if (depth > 0 && pick(5) == 0) {
            text += " xmlns:q='urn:q" + std::to_string(pick(2)) + "'";
        }
        std::vector<std::string> used;
        for (unsigned i = pick(4); i > 0; --i) {
            const std::string attribute = name(true);
            // A repeated attribute would make the document ill formed. Comparing the prefixed
            // names is enough, since the URIs used for p and q are always different.
            if (std::find(used.begin(), used.end(), attribute) != used.end()) {
                continue;
            }
            used.push_back(attribute);
            text += " " + attribute + "=" + attributeValue();
        }
        // Past depth 4 an element is closed at once, so the nesting stops at depth 5 and the
        // recursion ends. Both spellings of an empty element are produced.
        if (depth > 4 || pick(4) == 0) {
            text += pick(2) == 0 ? "/>" : "></" + tag + ">";
            return;
        }
        text += ">";
        for (unsigned i = pick(6); i > 0; --i) {
            // Three of the six outcomes give text, the others a child element, a CDATA section, or
            // an instruction or comment.
            switch (pick(6)) {
            case 0:
                element(text, depth + 1);
                break;
            case 1:
                // The longer content ends in "]]", so the section closes with "]]]]>" and its end
                // has to be found at the last two brackets.
                text += "<![CDATA[" + std::string(pick(2) ? "<&>]]" : "") + "]]>";
                break;
            case 2:
                text += pick(2) == 0 ? "<?pi " + std::string(pick(2) ? "x>y?" : "") + "?>"
                                     : "<!-- c -->";
                break;
            default:
                text += value();
                break;
            }
        }
        text += "</" + tag + ">";
    }

    std::mt19937 random_;
};

TEST(CanonicalChildren, RandomDocumentsWriteWhatTheWholeTreeGives)
{
    const unsigned seed = std::random_device()();
    // The printed seed allows a failing run to be repeated; document i uses seed + i.
    std::cout << "seed " << seed << std::endl;
    unsigned refused = 0;
    for (unsigned i = 0; i < 400; ++i) {
        const std::string text = RandomDocument(seed + i).make();
        SCOPED_TRACE("seed " + std::to_string(seed + i) + ": " + text);
        // The canonicaliser may write what does not parse again (an undeclared default
        // namespace twice): the content is then read whole, and fails as it does whole.
        const int wholeError = errorOf([&] { wholeOutput(text); });
        // A document that the whole route refuses must be refused with the same code by the other
        // route. It is counted, because it tests nothing about the output.
        if (wholeError != 0) {
            ASSERT_EQ(errorOf([&] { apartOutput(text); }), wholeError);
            ++refused;
            continue;
        }
        const Apart apart = apartOutput(text);
        ASSERT_TRUE(apart.kept);
        ASSERT_EQ(apart.output, wholeOutput(text));
        ASSERT_EQ(apart.signatures, signaturesInside(text));
    }
    // With fewer than 100 of the 400 refused, at least 301 documents were really compared.
    EXPECT_LT(refused, 100U);
}

TEST(CanonicalMarkup, TheSameWhereverTheTextIsCut)
{
    const std::string text = exclusiveForm(
        parse("<?p a?><r xmlns='urn:d' xmlns:a='urn:a'><a:e v='x&gt;&quot;y' a:w=''></a:e>"
              "<?in a?b>?><b>t</b><c/><d xmlns=''><e/></d><Signature/></r>"));
    using xml::internal::CanonicalMarkup;
    // Feeds the text in pieces that end at the given offsets and returns the five findings as one
    // string, so that two ways of cutting compare at once. The cuts must be in rising order, as
    // each piece starts where the last one ended.
    const auto layout = [&](const std::vector<std::size_t> &cuts) {
        CanonicalMarkup markup;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            markup.read(text.data() + from, cut - from);
            from = cut;
        }
        markup.read(text.data() + from, text.size() - from);
        return std::to_string(markup.documentElementBegin().value_or(0)) + " "
               + std::to_string(markup.contentBegin().value_or(0)) + " "
               + std::to_string(markup.contentEnd().value_or(0)) + " "
               + std::to_string(markup.signatures()) + " "
               + std::to_string(markup.mostAttributes());
    };
    const std::string found = layout({});
    // The content runs from the first child to the end tag of r. There is one Signature, and the
    // most attributes are the three on a:e, which shows that its namespace declaration is counted
    // with a:w and v.
    EXPECT_EQ(found,
              std::to_string(text.find("<r")) + " " + std::to_string(text.find("<a:e")) + " "
                  + std::to_string(text.rfind("</r>")) + " 1 3");
    const std::size_t begin = text.find("<r");
    const std::size_t end = text.rfind("</r>");
    // Here the reading starts at the document element's own tag and stops before its end tag, so
    // the markup object is given nothing outside the element.
    const auto written = [&](const std::vector<std::size_t> &cuts) {
        std::ostringstream out;
        CanonicalMarkup markup(&out);
        std::size_t from = begin;
        for (std::size_t cut : cuts) {
            markup.read(text.data() + from, cut - from);
            from = cut;
        }
        markup.read(text.data() + from, end - from);
        return out.str();
    };
    const std::string whole = written({});
    // The tag of r is read but not written. Elements without content come out in the short form,
    // although the canonical text has separate start and end tags.
    EXPECT_EQ(whole,
              "<a:e xmlns:a=\"urn:a\" a:w=\"\" v=\"x>&quot;y\"/><?in a?b>?><b>t</b><c/>"
              "<d xmlns=\"\"><e xmlns=\"\"/></d><Signature/>");
    std::vector<std::size_t> everyByte;
    // Tries a single cut at every offset, including 0 and the full length, where one of the two
    // pieces is empty. This also covers cuts inside a tag name, a quoted value or an entity.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::vector<std::size_t> one{cut};
        EXPECT_EQ(layout(one), found) << cut;
        if (cut >= begin && cut <= end) {
            EXPECT_EQ(written(one), whole) << cut;
            if (cut > begin && cut < end) {
                everyByte.push_back(cut);
            }
        }
    }
    // With a cut at each inner offset the text arrives one byte at a time, so whatever spans bytes
    // must be carried from one read to the next.
    EXPECT_EQ(written(everyByte), whole);
}

TEST(CanonicalChildren, LargeContentSpreadOverPiecesIsWrittenWhole)
{
    std::string text = "<r xmlns:a='urn:a'>";
    for (int i = 0; i < 40000; ++i) {
        text += "<a:e n='" + std::to_string(i) + "'>значение &amp; " + std::to_string(i)
                + "</a:e><a:empty></a:empty>";
    }
    text += "</r>";
    // Guards the test itself: if the text were 2 MiB or less, it might no longer reach the
    // spreading over pieces that is meant to be tested.
    ASSERT_GT(text.size(), 2U << 20);
    const Apart apart = apartOutput(text);
    EXPECT_TRUE(apart.kept);
    // A plain truth check keeps a failure from printing megabytes of text, as EXPECT_EQ would.
    EXPECT_TRUE(apart.output == wholeOutput(text));
}

TEST(CanonicalChildren, KeptOnlyWhenNothingButWritingNeedsTheTree)
{
    const std::string text = "<r><a/></r>";
    LengthHash hash;
    std::string digest;
    // Without a digest the signature needs the nodes.
    EXPECT_EQ(xml::readCanonical(parse(text), nullptr, nullptr, true).children, nullptr);
    EXPECT_EQ(xml::readCanonical(parse(text), &hash, nullptr, true).children, nullptr);
    // Not asked for.
    EXPECT_EQ(xml::readCanonical(parse(text), &hash, &digest, false).children, nullptr);
    // XML 1.1 has characters XML 1.0 refuses; its canonical form is read whole.
    EXPECT_EQ(xml::readCanonical(parse("<?xml version='1.1'?><r><a/></r>"), &hash, &digest, true)
                  .children,
              nullptr);
    // The counterpart to the refusals above: with the hash, the digest and the request all given
    // for an XML 1.0 document, the content is kept.
    EXPECT_NE(xml::readCanonical(parse(text), &hash, &digest, true).children, nullptr);
}

TEST(CanonicalChildren, AnElementWithMoreAttributesThanAParseTakesIsTheParsersError)
{
    // The canonical form declares each used namespace on the element: more attributes than
    // the document had, past what the parser lets through.
    std::string declarations;
    std::string attributes;
    // In the source, r has 501 declarations and e has 501 attributes. The canonical form moves the
    // declarations onto e, where they are used, which makes 1002 attributes on one element.
    for (int i = 0; i < 501; ++i) {
        declarations += " xmlns:n" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
        attributes += " n" + std::to_string(i) + ":a='1'";
    }
    const std::string text = "<r" + declarations + "><e" + attributes + "/></r>";
    LengthHash hash;
    std::string digest;
    try {
        xml::readCanonical(parse(text), &hash, &digest, true);
        ADD_FAILURE() << "read";
    } catch (const exception::Exception &error) {
        // The code must be the one for a failed parse, although the content was to be kept as text
        // and would not have gone through the parser.
        EXPECT_EQ(error.code().value(), 31006);
    }
}

} // namespace
