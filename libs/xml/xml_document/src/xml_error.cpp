/*
 * Throws XML exceptions under a source position supplied by the caller and attaches a message or
 * tag names to an exception that already exists.
 */
#include "xml/xml_document/xml_error.h"

#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::xml {

void throwXmlException(const exception::XmlException &error,
                       const char *function,
                       const char *file,
                       int line)
{
    // source_location takes file, line, function, an order different from this function's own
    // parameters.
    boost::throw_exception(error, boost::source_location(file, line, function));
}

void attachXmlMessage(const exception::XmlException &error, const std::string &text)
{
    error << exception::Message_(text);
}

void attachTagElementName(const exception::XmlException &error, const std::string &name)
{
    error << TagElementName(name);
}

void attachTagAttributeName(const exception::XmlException &error, const std::string &name)
{
    error << TagAttributeName(name);
}

} // namespace orvalen::plugin::xml
