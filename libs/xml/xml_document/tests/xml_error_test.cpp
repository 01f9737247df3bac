/*
 * Checks how XML failures are reported, from the parser's individual messages up to the exceptions
 * that callers catch. The first tests feed hand-made reports to ParserErrorHandler and compare its
 * text; the later ones provoke failures through XmlDocument and inspect the error code, the
 * details attached to the exception and the text from lastErrorText(). Two helpers run an action
 * and capture its outcome: xmlError keeps the exception itself, codeOf only its number. A global
 * test environment is registered before any test runs.
 */
#include "xml/xml_document/xml_error.h"

#include "shared/exception.h"
#include "shared/last_error.h"
#include "xml/xml_document/parser_error_handler.h"
#include "xml/xml_document/xml_category.h"
#include "xml/xml_document/xml_document.h"
#include "xml_test_environment.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>
#include <xercesc/sax/SAXParseException.hpp>

#include <sstream>
#include <string>

using namespace orvalen::plugin;

namespace {

// Initialising this constant registers the environment before main starts, so its set-up precedes
// the first test. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::XmlEnvironment);

xercesc::SAXParseException report(const char16_t *message, XMLFileLoc line, XMLFileLoc column)
{
    return xercesc::SAXParseException(message, u"", u"", line, column);
}

// Returns a copy of the caught exception so that its attached details can be read after the
// handler ends. If nothing is thrown, the test is marked failed and a NoValue error is returned to
// let the caller continue; other exception types pass through.
template <class Action>
exception::XmlException xmlError(Action action)
{
    try {
        action();
    } catch (const exception::XmlException &error) {
        return error;
    }
    ADD_FAILURE() << "no XmlException";
    return exception::XmlException(xml::makeXmlError(xml::NoValue));
}

// Returns 0 when the action does not throw, which matches no code in the table below, so a missing
// failure is noticed. Catching the base Exception lets rows expect codes from different exception
// types.
int codeOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

} // namespace

TEST(ParserErrorHandler, FormatsReportsInOrderEachFollowedBySeparator)
{
    xml::ParserErrorHandler handler;
    // Reports keep their arrival order and one fatal report is enough for hasFatal(). The
    // separator also follows the last report, so the text ends in "; ".
    handler.warning(report(u"first", 3, 7));
    handler.fatalError(report(u"второй", 12, 1));
    ASSERT_EQ(handler.errors().size(), 2U);
    EXPECT_TRUE(handler.hasFatal());
    EXPECT_EQ(handler.text(), "Warning at line 3, col 7: first; Fatal at line 12, col 1: второй; ");
    // Resetting must clear the fatal state along with the list; otherwise the plain error added
    // next would still count as fatal.
    handler.resetErrors();
    EXPECT_TRUE(handler.errors().empty());
    handler.error(report(u"x", 1, 2));
    EXPECT_FALSE(handler.hasFatal());
    EXPECT_EQ(handler.text(), "Error at line 1, col 2: x; ");
}

TEST(ParserErrorHandler, UnknownSeverityFailsTheStream)
{
    std::ostringstream out;
    // Severity 7 has no label, so the operator sets the stream's fail state and writes nothing,
    // not even the line and column.
    out << xml::ParserErrorHandler::Error{7, 1, 1, L"text"};
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(out.str(), "");
}

TEST(XmlError, ThrownWithLocationAndCloneable)
{
    try {
        XML_THROW(exception::XmlException(xml::makeXmlError(xml::XpathRequestFailed)));
    } catch (const exception::XmlException &error) {
        EXPECT_EQ(error.code().value(), 31009);
        EXPECT_STREQ(error.code().category().name(), "Xml");
        EXPECT_NE(boost::get_error_info<boost::throw_line>(error), nullptr);
        EXPECT_NE(std::string(error.what()).find("xml_error_test.cpp:"), std::string::npos);
        const boost::exception_ptr copy = boost::current_exception();
        // The inner catch names XmlException, so a copy that lost its type while being stored
        // would slip past it and fail the test as an uncaught exception.
        try {
            boost::rethrow_exception(copy);
        } catch (const exception::XmlException &again) {
            EXPECT_EQ(again.code().value(), 31009);
        }
    }
}

TEST(XmlError, MissingAttributeNamesElementAndAttribute)
{
    const std::string text = R"(<p:a xmlns:p="urn:a"><p:b/></p:a>)";
    const xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
    const auto child = document.root().children().at(0);
    const auto error = xmlError([&] { child.attribute<std::wstring>(L"Имя"); });
    EXPECT_EQ(error.code().value(), 31001);
    const auto *element = boost::get_error_info<xml::TagElementName>(error);
    const auto *attribute = boost::get_error_info<xml::TagAttributeName>(error);
    // Both pointers are null when the detail is not attached, so the test has to stop here before
    // they are dereferenced.
    ASSERT_TRUE(element && attribute);
    EXPECT_EQ(*element, "p:b");
    EXPECT_EQ(*attribute, "\xC8\xEC\xFF"); // "Имя" in Windows-1251
    // The text is made of the code, the category name, the quoted description and then the detail,
    // here the attribute name in the same bytes as the tag.
    EXPECT_EQ(lastErrorText(), "31001 Xml 'Отсутствует атрибут': \xC8\xEC\xFF");
}

TEST(XmlError, FatalParseErrorCarriesTheReports)
{
    const std::string text = "<a>\n<b></a>";
    const auto error =
        xmlError([&] { xml::XmlDocument(text.data(), static_cast<unsigned>(text.size())); });
    EXPECT_EQ(error.code().value(), 31006);
    const auto *message = boost::get_error_info<exception::Message_>(error);
    ASSERT_NE(message, nullptr);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The mismatched </a> is on the second line; the column is left open.
    EXPECT_EQ(message->rfind("Fatal at line 2, col ", 0), 0U) << *message;
    EXPECT_EQ(message->substr(message->size() - 2), "; ");
    EXPECT_EQ(lastErrorText(), "31006 Xml 'Ошибка при разборе DOM': " + *message);
}

// Every code the document layer raises, each provoked through the public interface.
TEST(XmlError, CodesRaisedByDocuments)
{
    const std::string text = R"(<r xmlns:p="urn:p"><e a="1"/></r>)";
    const xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));

    // Rows share the document above and only read it. Attribute a belongs to e, so the root lacks
    // it, and being unprefixed it is in no namespace, so asking for it in urn:p fails too. In the
    // XPath rows, q is not declared, $v has no value, and (1) is a number from which no path step
    // can start.
    const struct
    {
        const char *name;
        std::function<void()> action;
        int code;
    } cases[] = {
        {"empty bytes", [] { xml::XmlDocument("", 0); }, 20001},
        {"null bytes", [] { xml::XmlDocument(nullptr, 5); }, 20001},
        {"empty stream",
         [] {
             std::istringstream in;
             // Braces are needed: with parentheses the statement would declare a variable called
             // in instead of building a document from the stream.
             xml::XmlDocument{in};
         },
         20001},
        {"not well-formed", [] { xml::XmlDocument("<a><b></a>", 10); }, 31006},
        {"text only", [] { xml::XmlDocument("hello", 5); }, 31006},
        {"prolog only", [] { xml::XmlDocument("<?xml version='1.0'?>", 21); }, 31006},
        {"two roots", [] { xml::XmlDocument("<a/><b/>", 8); }, 31006},
        {"undeclared prefix in document", [] { xml::XmlDocument("<x:a/>", 6); }, 31006},
        {"missing attribute", [&] { document.root().attribute<std::wstring>(L"a"); }, 31001},
        {"missing namespaced attribute",
         [&] { document.root().children().at(0).attribute<std::wstring>(L"a", L"urn:p"); },
         31001},
        {"xpath syntax", [&] { document.selectElement(L"//e[@a="); }, 31009},
        {"xpath unknown prefix", [&] { document.selectElement(L"//q:e"); }, 31009},
        {"xpath unknown function", [&] { document.selectElement(L"nosuch(1)"); }, 31009},
        {"xpath unbound variable", [&] { document.selectElement(L"//e[@a=$v]"); }, 31009},
        {"xpath node set from a number", [&] { document.selectElement(L"(1)/e"); }, 31009},
        {"serialisation that cannot be written",
         [&] {
             // This row edits its own document, leaving the shared one unchanged for the others.
             const xml::XmlDocument copy("<a/>", 4);
             // The character does not exist in Windows-1251, and XML allows character references
             // in content and attribute values but not in element names, so the writer has no way
             // to express it.
             copy.root().appendChild(L"漢", nullptr, nullptr);
             copy.content<std::string>(xml::XmlDocument::Windows1251, false);
         },
         31008},
    };

    for (const auto &row : cases) {
        // A non-fatal check lets the remaining rows run after a mismatch, and the row name
        // identifies the one that failed.
        EXPECT_EQ(codeOf(row.action), row.code) << row.name;
    }
}
