/*
 * Checks how XmlElement navigates, searches and edits a parsed tree. The tests parse a short
 * literal into an XmlDocument, take its root element and work outwards from there, with small
 * helpers that turn results into plain strings for comparison. Elements act as handles onto the
 * document's tree rather than copies, so a change made through one shows up in later lookups and
 * in document.content(), even though the document variable is const.
 */
#include "shared/exception.h"
#include "xml/xml_document/xml_document.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;
using xml::XmlDocument;
using xml::XmlElement;

namespace {

std::wstring opt(const boost::optional<std::wstring> &value)
{
    return value ? *value : L"<none>";
}

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

// A space follows each id, the last one included, so expected strings end in a space. An element
// without an id shows as "?" instead of vanishing from the list.
std::wstring ids(const std::vector<XmlElement> &elements)
{
    std::wstring text;
    for (const auto &element : elements) {
        text += element.findAttribute(L"id").value_or(L"?") + L" ";
    }
    return text;
}

// The literals join without whitespace, so "text" is the only text node directly under the root.
// The p:c, q:c and unprefixed c elements share a local name and are interleaved, while "deep" sits
// one level lower and must not appear among the root's children.
const char *const family = R"(<p:r xmlns:p="urn:p" xmlns:q="urn:q" id="r">)"
                           R"(<p:c id="1"/>text<q:c id="q1"/><p:c id="2"><p:c id="deep"/></p:c>)"
                           R"(<c id="n1"/><p:c id="3"/><c id="n2"/><p:other id="o"/></p:r>)";

} // namespace

TEST(XmlElement, ChildrenAndChild)
{
    const auto document = parse(family);
    const auto root = document.root();
    EXPECT_EQ(ids(root.children()), L"1 q1 2 n1 3 n2 o ");
    EXPECT_EQ(ids(root.children(L"c", L"urn:p")), L"1 2 3 ");
    EXPECT_EQ(ids(root.children(L"c", L"urn:q")), L"q1 ");
    // An empty namespace selects only elements in no namespace. The "*" below accepts any
    // namespace or none but still filters on the local name, so "o" drops out.
    EXPECT_EQ(ids(root.children(L"c", L"")), L"n1 n2 ");
    EXPECT_EQ(ids(root.children(L"c", L"*")), L"1 q1 2 n1 3 n2 ");
    EXPECT_EQ(opt(root.child(L"c", L"urn:p")->findAttribute(L"id")), L"1");
    EXPECT_FALSE(root.child(L"missing", L"urn:p"));
    // The root reports no parent, although in the DOM it hangs under the document node.
    EXPECT_FALSE(root.parent());
    EXPECT_EQ(root.children().at(0).parent()->element(), root.element());
}

TEST(XmlElement, IndexAmongSameNamedSiblings)
{
    const auto document = parse(family);
    const auto children = document.root().children();

    // The index starts at 1 and counts siblings with the same local name and namespace. Child 4 is
    // the p:c with id 3: p:c 1 and 2 precede it, q1 and n1 do not count, so it gets 3.
    const struct
    {
        std::size_t child;
        unsigned index;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {4, 3}, {5, 2}, {6, 1}};

    for (const auto &row : cases) {
        EXPECT_EQ(children.at(row.child).index(false), row.index) << row.child;
    }
    EXPECT_EQ(document.root().index(false), 1U);
    // Counting restarts under each parent: "deep" is 1 although other p:c elements come earlier in
    // the document.
    EXPECT_EQ(document.root().children(L"c", L"urn:p").at(1).children().at(0).index(false), 1U);
}

TEST(XmlElement, IndexIsCachedUntilRefreshed)
{
    const auto document = parse(family);
    const auto third = document.root().children(L"c", L"urn:p").at(2);
    // This call has to precede the removal, because it stores the 3 that index(false) goes on
    // returning. Only index(true) recounts, giving 2 once the element with id 1 is gone.
    EXPECT_EQ(third.index(false), 3U);
    document.root().removeChild(document.root().children().at(0));
    EXPECT_EQ(third.index(false), 3U);
    EXPECT_EQ(third.index(true), 2U);
}

TEST(XmlElement, AppendChildWithAndWithoutNamespace)
{
    const auto document = parse("<r/>");
    const auto root = document.root();
    const auto ns = root.appendChild(L"Signature", L"http://www.w3.org/2000/09/xmldsig#", L"ds");
    const auto noPrefix = root.appendChild(L"Plain", L"urn:used", nullptr);
    const auto emptyPrefix = root.appendChild(L"Other", L"urn:used", L"");
    const auto none = root.appendChild(L"None", nullptr, nullptr);
    EXPECT_EQ(ns.qualifiedName(), L"ds:Signature");
    EXPECT_EQ(ns.localName(), L"Signature");
    EXPECT_EQ(ns.namespaceURI(), L"http://www.w3.org/2000/09/xmldsig#");
    // A namespace without a prefix makes the element in it, and the output declares it.
    EXPECT_EQ(noPrefix.namespaceURI(), L"urn:used");
    EXPECT_EQ(noPrefix.localName(), L"Plain");
    EXPECT_EQ(noPrefix.qualifiedName(), L"Plain");
    EXPECT_EQ(emptyPrefix.namespaceURI(), L"urn:used");
    EXPECT_EQ(none.namespaceURI(), L"");
    EXPECT_EQ(none.localName(), L""); // made without namespace support
    EXPECT_EQ(root.children().size(), 4U);
    const std::string text = document.content<std::string>();
    EXPECT_NE(text.find(R"(<r><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"/>)"
                        R"(<Plain xmlns="urn:used"/><Other xmlns="urn:used"/><None/></r>)"),
              std::string::npos)
        << text;
    // An attribute in a namespace without a prefix is written with a declared one.
    noPrefix.setAttribute(L"a", L"1", L"urn:attr");
    EXPECT_EQ(opt(noPrefix.findAttribute(L"a", L"urn:attr")), L"1");
    const std::string reread = document.content<std::string>();
    // Parsing the output again shows that the attribute's prefix is bound to urn:attr in the
    // written text, not just in memory. Child 1 is Plain because Signature is still first when
    // this text is produced.
    const auto again = parse(reread);
    EXPECT_EQ(opt(again.root().children().at(1).findAttribute(L"a", L"urn:attr")), L"1") << reread;
    // Appending an element already in the tree moves it.
    root.appendChild(ns);
    EXPECT_EQ(root.children().back().element(), ns.element());
    EXPECT_EQ(root.children().size(), 4U);
}

TEST(XmlElement, TextAndAttributes)
{
    const auto document =
        parse(R"(<r xmlns:p="urn:p" a="1" p:b="2"><x>one</x>two<y>three</y></r>)");
    const auto root = document.root();
    // Text is gathered from descendants in document order: "one" from x, the root's own "two",
    // then "three" from y.
    EXPECT_EQ(root.text(), L"onetwothree");
    EXPECT_EQ(opt(root.findAttribute(L"a")), L"1");
    // Without a namespace argument the lookup uses the name as written, so "p:b" matches and "b"
    // does not. With one, it uses the local name and the prefix plays no part.
    EXPECT_EQ(opt(root.findAttribute(L"p:b")), L"2");
    EXPECT_EQ(opt(root.findAttribute(L"b", L"urn:p")), L"2");
    EXPECT_FALSE(root.findAttribute(L"b"));
    EXPECT_FALSE(root.findAttribute(L"a", L"urn:p"));
    EXPECT_EQ(root.attribute<std::wstring>(L"b", L"urn:p"), L"2");
    root.setAttribute(L"c", L"значение & \"кавычки\"");
    root.setAttribute(L"d", L"4", L"urn:p", L"p");
    EXPECT_EQ(opt(root.findAttribute(L"c")), L"значение & \"кавычки\"");
    EXPECT_EQ(opt(root.findAttribute(L"d", L"urn:p")), L"4");
    // Setting text discards the child elements. The clef lies outside the Basic Multilingual Plane
    // and needs a surrogate pair in UTF-16, so it must survive conversion both ways.
    root.setText(L"𝄞 <new>");
    EXPECT_TRUE(root.children().empty());
    EXPECT_EQ(root.text(), L"𝄞 <new>");
    const std::string text = document.content<std::string>();
    EXPECT_NE(text.find("𝄞 &lt;new&gt;"), std::string::npos) << text;
}

TEST(XmlElement, FindByAttributeAndContains)
{
    const auto document = parse(R"(<r Id="x"><a Id="y"><b Id="z"/></a><c Id="z"/></r>)");
    const auto root = document.root();
    // The search tests the starting element first, then its descendants in document order, which
    // is why the nested b wins over the shallower c below.
    EXPECT_EQ(root.findByAttribute(L"Id", L"x")->element(), root.element());
    const auto first = root.findByAttribute(L"Id", L"z");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->qualifiedName(), L"b");
    EXPECT_EQ(root.children().at(1).findByAttribute(L"Id", L"z")->qualifiedName(), L"c");
    // Attribute values, and names further down, are compared case-sensitively. A search from a
    // does not climb to its parent r.
    EXPECT_FALSE(root.findByAttribute(L"Id", L"Z"));
    EXPECT_FALSE(root.children().at(0).findByAttribute(L"Id", L"x"));
    EXPECT_FALSE(root.findByAttribute(L"id", L"x"));
    EXPECT_TRUE(root.contains(*first));
    EXPECT_TRUE(root.children().at(0).contains(*first));
    EXPECT_FALSE(root.children().at(1).contains(*first));
    // Containment is strict: it holds at any depth below an element but not for the element
    // itself.
    EXPECT_FALSE(root.contains(root));
    EXPECT_FALSE(first->contains(root));
}
