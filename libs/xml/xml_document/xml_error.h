#pragma once

#include "shared/exception.h"

#include <boost/current_function.hpp>
#include <boost/exception/info.hpp>

#include <string>

namespace orvalen::plugin::xml {

namespace detail {
struct ElementNameTag final : exception::detail::RecordedTextTag
{};

struct AttributeNameTag final : exception::detail::RecordedTextTag
{};
} // namespace detail

/// The qualified name (UTF-8) of the element an XML error concerns. Attaching it to one of
/// the system's exceptions also stores it as the last error's extra text.
using TagElementName = boost::error_info<detail::ElementNameTag, std::string>;

/// The name (Windows-1251) of the attribute an XML error concerns; stored like
/// `TagElementName` when attached.
using TagAttributeName = boost::error_info<detail::AttributeNameTag, std::string>;

/// Throws the error wrapped for exception pointers, with the throw site attached.
[[noreturn]] void throwXmlException(const exception::XmlException &error,
                                    const char *function,
                                    const char *file,
                                    int line);

/// Stores the text as the last error's extra text and attaches it as `exception::Message_`.
void attachXmlMessage(const exception::XmlException &error, const std::string &text);

/// Stores the name as the last error's extra text and attaches it as `TagElementName`.
void attachTagElementName(const exception::XmlException &error, const std::string &name);

/// Stores the name as the last error's extra text and attaches it as `TagAttributeName`.
void attachTagAttributeName(const exception::XmlException &error, const std::string &name);

} // namespace orvalen::plugin::xml

/// Throws an XML exception with the location of the throwing line.
#define XML_THROW(error)                                                                           \
    ::orvalen::plugin::xml::throwXmlException((error), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
