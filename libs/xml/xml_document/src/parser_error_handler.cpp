/*
 * Turns the parser's reports into stored records, and the records into one text. The three
 * callbacks differ only in the severity they hand to `add`, which keeps position and message;
 * `hasFatal` and `text` read the list until `resetErrors` empties it.
 */
#include "xml/xml_document/parser_error_handler.h"

#include "shared/encoding.h"
#include "xml/xml_document/xml_string.h"

#include <xercesc/sax/SAXParseException.hpp>

#include <algorithm>
#include <sstream>

namespace orvalen::plugin::xml {

ParserErrorHandler::~ParserErrorHandler() = default;

void ParserErrorHandler::warning(const xercesc::SAXParseException &report)
{
    add(0, report);
}

void ParserErrorHandler::error(const xercesc::SAXParseException &report)
{
    add(1, report);
}

void ParserErrorHandler::fatalError(const xercesc::SAXParseException &report)
{
    add(2, report);
}

void ParserErrorHandler::resetErrors()
{
    errors_.clear();
}

bool ParserErrorHandler::hasFatal() const
{
    return std::any_of(
        errors_.begin(), errors_.end(), [](const Error &error) { return error.severity == 2; });
}

std::string ParserErrorHandler::text() const
{
    std::ostringstream out;
    for (const auto &error : errors_) {
        out << error << "; ";
    }
    return out.str();
}

void ParserErrorHandler::add(int severity, const xercesc::SAXParseException &report) noexcept
{
    try {
        // The message is copied, so the record does not depend on the report outliving the
        // callback.
        errors_.push_back({severity,
                           static_cast<std::int64_t>(report.getLineNumber()),
                           static_cast<std::int64_t>(report.getColumnNumber()),
                           fromXml(report.getMessage())});
    } catch (...) {
        // Out of memory while keeping a report: the parser's own error count still tells
        // that the parse went wrong.
    }
}

std::ostream &operator<<(std::ostream &out, const ParserErrorHandler::Error &error)
{
    switch (error.severity) {
    case 0:
        out << "Warning";
        break;
    case 1:
        out << "Error";
        break;
    case 2:
        out << "Fatal";
        break;
    default:
        // A failed stream drops what is written to it afterwards. `text` does not run into this,
        // since `add` is called with 0 to 2 only.
        out.setstate(std::ios::failbit);
        return out;
    }
    return out << " at line " << error.line << ", col " << error.column << ": "
               << wideToUtf8(error.message);
}

} // namespace orvalen::plugin::xml
