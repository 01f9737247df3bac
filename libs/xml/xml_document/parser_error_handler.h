#pragma once

#include <xercesc/sax/ErrorHandler.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvalen::plugin::xml {

/// Collects the reports of one parse: warnings, errors and fatal errors, in order. It never
/// throws, so the parser goes on as far as Xerces itself goes on.
class ParserErrorHandler final : public xercesc::ErrorHandler
{
public:
    struct Error
    {
        int severity = 0; ///< 0 warning, 1 error, 2 fatal
        std::int64_t line = 0;
        std::int64_t column = 0;
        std::wstring message;
    };

    ParserErrorHandler() = default;
    ParserErrorHandler(const ParserErrorHandler &) = delete;
    ParserErrorHandler &operator=(const ParserErrorHandler &) = delete;
    ~ParserErrorHandler() override;

    void warning(const xercesc::SAXParseException &report) override;
    void error(const xercesc::SAXParseException &report) override;
    void fatalError(const xercesc::SAXParseException &report) override;
    void resetErrors() override;

    const std::vector<Error> &errors() const { return errors_; }

    /// Whether a fatal report was collected.
    bool hasFatal() const;

    /// Every report formatted in order, each followed by "; ".
    std::string text() const;

private:
    void add(int severity, const xercesc::SAXParseException &report) noexcept;

    std::vector<Error> errors_;
};

/// "<Warning|Error|Fatal> at line <n>, col <n>: <message in UTF-8>"; another severity writes
/// no word and fails the stream.
std::ostream &operator<<(std::ostream &out, const ParserErrorHandler::Error &error);

} // namespace orvalen::plugin::xml
