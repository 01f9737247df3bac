/*
 * Pins the texts and names of the XML error codes, and the link between an XmlException and the
 * last recorded error.
 */
#include "xml/xml_document/xml_category.h"

#include "shared/exception.h"
#include "shared/last_error.h"

#include <gtest/gtest.h>

using namespace orvalen::plugin;

TEST(XmlCategory, TextsNamesAndUnknownCodes)
{
    const auto &category = xml::xmlCategory();
    EXPECT_STREQ(category.name(), "Xml");
    EXPECT_EQ(category.message(31000), "Отсутствует корневой элемент");
    EXPECT_EQ(category.message(31007),
              "Ошибка проверки XSD (XML Schema Definition) на соответствие");
    EXPECT_EQ(category.message(31012), "Некорректное значение параметра signToElementXPath");
    EXPECT_EQ(category.message(31013), "unknown error");
    // An unknown code still gets a message, whereas xmlErrorName answers it with an empty string.
    EXPECT_EQ(category.message(0), "unknown error");
    EXPECT_STREQ(xml::xmlErrorName(31006), "dom parse failed");
    EXPECT_STREQ(xml::xmlErrorName(31012), "incorrect value for signToElementXPath parameter");
    EXPECT_STREQ(xml::xmlErrorName(30000), "");
    int counted = 0;
    // The range 31000 to 31012 holds 13 codes, so one code without a text of its own lowers the
    // count.
    for (int code = 31000; code <= 31012; ++code) {
        counted += category.message(code) != "unknown error";
    }
    EXPECT_EQ(counted, 13);
}

TEST(XmlCategory, XmlExceptionRecordsTheCategory)
{
    // Constructing the exception is enough to record the error; nothing is thrown here.
    exception::XmlException error(xml::makeXmlError(xml::DomParseFailed));
    EXPECT_EQ(lastErrorText(), "31006 Xml 'Ошибка при разборе DOM'");
    EXPECT_STREQ(error.message(), "Ошибка при разборе DOM");
}
