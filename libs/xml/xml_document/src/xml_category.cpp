/*
 * Gives the XML error codes their texts as a standard error category. One table keyed by code
 * holds two strings for each row: `message` returns the Russian one and xmlErrorName the short
 * English one. A code without a row gets a fallback from either, not an exception.
 */
#include "xml/xml_document/xml_category.h"

#include <map>
#include <string>

namespace orvalen::plugin::xml {

namespace {

struct XmlErrorText
{
    // Both pointers refer to string literals, so they stay valid for the whole run and may be
    // handed out.
    const char *text;
    const char *name;
};

const std::map<int, XmlErrorText> &xmlErrorTexts()
{
    // Built on the first call, which keeps it independent of the order in which static objects are
    // initialised.
    static const std::map<int, XmlErrorText> texts{
        {NoRootElement, {"Отсутствует корневой элемент", "no root element"}},
        {NoAttribute, {"Отсутствует атрибут", "no attribute"}},
        {NoValue, {"Отсутствует значение", "no value"}},
        {NoElement, {"Отсутствует элемент", "no element"}},
        {NoChildElement, {"Отсутствует дочерний элемент", "no child element"}},
        {NoNextSiblingElement,
         {"Отсутствует следующий соседний элемент", "no next sibling element"}},
        {DomParseFailed, {"Ошибка при разборе DOM", "dom parse failed"}},
        {XsdValidationFailed,
         {"Ошибка проверки XSD (XML Schema Definition) на соответствие", "xsd validation failed"}},
        {DomSerializationFailed, {"Ошибка сериализации DOM", "dom serialization failed"}},
        {XpathRequestFailed, {"Ошибка выполнения запроса XPath", "xpath request failed"}},
        {XsltTransformFailed, {"Ошибка преобразования XSLT", "xslt transform failed"}},
        {NoPreviousSiblingElement,
         {"Отсутствует предыдущий соседний элемент", "no previous sibling element"}},
        {IncorrectSignToElementXPath,
         {"Некорректное значение параметра signToElementXPath",
          "incorrect value for signToElementXPath parameter"}},
    };
    return texts;
}

class XmlCategory final : public std::error_category
{
public:
    const char *name() const noexcept override { return "Xml"; }

    std::string message(int code) const override
    {
        const auto &texts = xmlErrorTexts();
        const auto found = texts.find(code);
        return found == texts.end() ? "unknown error" : found->second.text;
    }
};

} // namespace

const std::error_category &xmlCategory()
{
    // Error categories are compared by address, so there has to be exactly one object: codes made
    // with a second one would not compare equal.
    static const XmlCategory category;
    return category;
}

const char *xmlErrorName(int code)
{
    const auto &texts = xmlErrorTexts();
    const auto found = texts.find(code);
    // An unknown code gives an empty string, not null, so the result can be printed unchecked.
    return found == texts.end() ? "" : found->second.name;
}

} // namespace orvalen::plugin::xml
