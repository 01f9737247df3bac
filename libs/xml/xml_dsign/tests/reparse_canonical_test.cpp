#include "xml/xml_dsign/reparse_canonical.h"

#include "dsign_test_environment.h"
#include "shared/exception.h"
#include "xml/xml_dsign/canonicalize_xml.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

std::string exclusiveForm(const XmlDocument &document)
{
    std::ostringstream out;
    xml::canonicalizeXml(document, out, false, true);
    return out.str();
}

TEST(ReparseCanonical, GivesTheExclusiveFormAndTheTreeItParsesTo)
{
    // Far longer than one read of the parser, with what canonicalisation changes: the
    // declaration, a comment, namespaces declared where they are not used, attribute order.
    std::string text = "<?xml version=\"1.0\"?><!-- c --><r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\">";
    for (int i = 0; i < 20000; ++i) {
        text += "<a:e z=\"" + std::to_string(i) + "\" y='1'>значение &amp; <![CDATA[<x>]]></a:e>";
    }
    text += "</r>";
    const XmlDocument document = parse(text);
    std::string canonical = "kept ";
    const XmlDocument again = xml::reparseCanonical(document, canonical);
    const std::string expected = exclusiveForm(document);
    EXPECT_EQ(canonical, "kept " + expected);
    EXPECT_EQ(again.content<std::string>(), parse(expected).content<std::string>());
    EXPECT_EQ(again.root().children().size(), 20000U);
    EXPECT_EQ(exclusiveForm(again), expected);
}

TEST(ReparseCanonical, ACanonicalFormThatDoesNotParseIsTheParsersError)
{
    // A control character set through the DOM is written as it is, which XML 1.0 refuses.
    const XmlDocument document = parse("<r><e/></r>");
    document.root().setText(std::wstring(L"a") + wchar_t(1) + L"b");
    std::string canonical;
    try {
        xml::reparseCanonical(document, canonical);
        ADD_FAILURE() << "parsed: " << canonical;
    } catch (const exception::Exception &error) {
        EXPECT_EQ(error.code().value(), 31006);
    }
}

} // namespace
