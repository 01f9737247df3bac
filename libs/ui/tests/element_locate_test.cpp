/*
 * Checks how the document widget finds the content of an element inside the raw text of an XML
 * document, by XPath, by Id or by name, and how it turns bytes of unknown encoding into text for a
 * preview. The searches return a character range into the text they were given, so most tests cut
 * that range out and compare it with the expected content. Input that cannot be parsed or matched
 * must come back as not found. The last test bounds the processor time on a large document.
 */
#include "ui/document_item_widget.h"
#include "xml/xml_document/element_path.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace orvalen::plugin::ui {
namespace {

using Row = DocumentItemWidget;

// The range excludes the element's own tags, and end is one past the last character. For the
// second child in the first table row it is 14 to 15, which gives "2". The marker for a missing
// element keeps it apart from one found with empty content.
QString content(const QString &text, const Row::ElementRange &range)
{
    return range.found ? text.mid(range.start, range.end - range.start) : QStringLiteral("<none>");
}

struct XPathCase
{
    const char *name;
    const char *text;
    const wchar_t *xpath;
    const char *expected; // "<none>" when nothing is found
};

// Repeated and nested names make sure that the element the path selects is found, not the first
// tag with the same name. Malformed text, a bad expression and empty text must be reported as not
// found, without an exception.
TEST(ElementLocate, ByXPathTable)
{
    const XPathCase cases[] = {
        {"second child", "<r><a>1</a><a>2</a></r>", L"/r/a[2]", "2"},
        {"repeated ancestor names",
         "<a><b><a>x</a></b><b><a>y</a><a>z</a></b></a>",
         L"/a/b[2]/a[2]",
         "z"},
        {"prefixed elements",
         "<s:E xmlns:s='u'><s:B>in</s:B></s:E>",
         L"/*/*[local-name()='B']",
         "in"},
        {"nested same name", "<r><a>1<a>2</a>3</a></r>", L"/r/a/a", "2"},
        {"nothing selected", "<r><a/></r>", L"/r/b", "<none>"},
        {"malformed text", "<r><a>1</r>", L"/r/a", "<none>"},
        {"bad expression", "<r/>", L"/r[", "<none>"},
        {"empty text", "", L"/r", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(content(text, Row::locateElementByXPath(text, c.xpath, xml::elementPath)),
                  QString(c.expected));
    }
}

struct IdCase
{
    const char *name;
    const char *text;
    const char *expected;
};

// Each row looks for the value b. A space, tab or line feed may stand before the attribute, but a
// prefixed name such as wsu:Id does not count, and the quote that closes the value must be the one
// that opened it.
TEST(ElementLocate, ByIdTable)
{
    const IdCase cases[] = {
        {"double quotes", "<s:Body Id=\"b\"><p/></s:Body>", "<p/>"},
        {"single quotes", "<s:Body Id='b'><p/></s:Body>", "<p/>"},
        {"tab after the name", "<s:Body\tId='b'><p/></s:Body>", "<p/>"},
        {"line feed after the name", "<s:Body\nId=\"b\"><p/></s:Body>", "<p/>"},
        {"prefixed attribute", "<s:Body wsu:Id=\"b\"><p/></s:Body>", "<none>"},
        {"other value", "<s:Body Id=\"c\"><p/></s:Body>", "<none>"},
        {"mixed quotes", "<s:Body Id=\"b'><p/></s:Body>", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(content(text, Row::locateElementById(text, QStringLiteral("b"))),
                  QString(c.expected));
    }
    // Values are text, never patterns.
    const QString text = QStringLiteral("<a Id=\"x.y\">v</a>");
    EXPECT_EQ(content(text, Row::locateElementById(text, QStringLiteral("x.y"))), "v");
    // Read as a regular expression, this value would match x.y, and the shorter one below would
    // match its beginning; neither equals the whole attribute value.
    EXPECT_FALSE(Row::locateElementById(text, QStringLiteral("x\\.y")).found);
    EXPECT_FALSE(Row::locateElementById(text, QStringLiteral("x.")).found);
}

TEST(ElementLocate, DecodingTable)
{
    const std::string utf8 = "Привет";
    // Not valid UTF-8, since the byte after \xcf is no continuation byte, so the decoder has to
    // fall back to the one-byte code page.
    const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
    // The lengths are given explicitly because the text contains zero bytes, at which a plain C
    // string would end. These samples carry no byte order mark, so the byte order must be worked
    // out from where the zeros stand.
    const std::string le("H\0i\0!\0", 6);
    const std::string be("\0H\0i\0!", 6);
    const std::string leBare("a\0b\0", 4);
    const std::string beBare(std::string("\0a\0b", 4));
    EXPECT_EQ(Row::decodePreviewText(utf8), QString::fromUtf8("Привет"));
    EXPECT_EQ(Row::decodePreviewText(cp1251), QString::fromUtf8("Привет"));
    EXPECT_EQ(Row::decodePreviewText(le), QString("Hi!"));
    EXPECT_EQ(Row::decodePreviewText(be), QString("Hi!"));
    EXPECT_EQ(Row::decodePreviewText(leBare), "ab");
    // The one sample with a byte order mark, which must not appear in the result; the line break
    // is kept as it is.
    EXPECT_EQ(Row::decodePreviewText(std::string("\xff\xfeh\0i\0\r\0\n\0", 10)), "hi\r\n");
    EXPECT_EQ(Row::decodePreviewText(beBare), "ab");
    // Binary data decodes as UTF-8 with replacement and never raises.
    const std::string binary("\x00\x01\xff\x89PNG", 7);
    EXPECT_FALSE(Row::decodePreviewText(binary).isNull());
}

TEST(ElementLocate, ManySameNameChildrenStayLinear)
{
    // 100,000 children whose end tags all match the parent's name: every candidate end
    // tag is tested, each character counted once.
    QString text = QStringLiteral("<a>");
    for (int i = 0; i < 100000; ++i) {
        text += QStringLiteral("<xa>1</xa>");
    }
    text += QStringLiteral("</a>");
    // The processor time of this process, which a busy machine does not stretch: a quadratic
    // search over these million characters would take far longer than the bound.
    const std::clock_t begin = std::clock();
    // The clock covers both searches, so their times add up against the one bound.
    const auto whole = Row::locateElementByName(text, QStringLiteral("a"), 1, 0, text.size());
    const auto last = Row::locateElementByXPath(text, L"/a/xa[100000]", xml::elementPath);
    const double spent = double(std::clock() - begin) / CLOCKS_PER_SEC;
    ASSERT_TRUE(whole.found);
    // The closing tag of the root takes 4 characters: of 1,000,007 in all, the content ends at
    // 1,000,003.
    EXPECT_EQ(whole.end, text.size() - 4);
    ASSERT_TRUE(last.found);
    // The last child ends with its one character of content and a closing tag of 5, so its content
    // starts 6 before the root's closing tag, at 999,997.
    EXPECT_EQ(last.start, text.size() - 4 - 6);
    EXPECT_LT(spent, 20.0);
}

} // namespace
} // namespace orvalen::plugin::ui
