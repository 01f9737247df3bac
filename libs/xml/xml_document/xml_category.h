#pragma once

#include <system_error>

namespace orvalen::plugin::xml {

/// Codes of the XML error category ("Xml").
enum XmlError : int {
    NoRootElement = 31000,
    NoAttribute = 31001,
    NoValue = 31002,
    NoElement = 31003,
    NoChildElement = 31004,
    NoNextSiblingElement = 31005,
    DomParseFailed = 31006,
    XsdValidationFailed = 31007,
    DomSerializationFailed = 31008,
    XpathRequestFailed = 31009,
    XsltTransformFailed = 31010,
    NoPreviousSiblingElement = 31011,
    IncorrectSignToElementXPath = 31012,
};

/// The XML error category: Russian texts for codes 31000 to 31012, "unknown error" otherwise.
const std::error_category &xmlCategory();

/// The short English name of an XML code ("no root element", ...), empty for other codes.
const char *xmlErrorName(int code);

inline std::error_code makeXmlError(XmlError code)
{
    return {code, xmlCategory()};
}

} // namespace orvalen::plugin::xml
