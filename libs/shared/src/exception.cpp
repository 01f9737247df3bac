/*
 * Implements the exception hierarchy, built on std::system_error, and keeps it in step with the
 * separately stored last error. Constructing an exception records its code, category and message
 * there at once. Extra text and file details are added later through recordExtraText() and
 * recordFileInfo(), which update both places. The full text is put together only when asked for.
 */
#include "shared/exception.h"

#include "shared/application_category.h"
#include "shared/last_error.h"

#include <boost/exception/get_error_info.hpp>

namespace orvalen::plugin::exception {

namespace {

std::string fileNameOf(const char *path)
{
    const std::string text(path);
    const auto slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

Exception::Exception(const std::error_code &code)
    : std::system_error(code)
    , code_(std::to_string(code.value()))
    , category_(code.category().name())
{
    const char *text = std::system_error::what();
    message_ = text && *text ? text : "Unknown exception";
    plugin::detail::recordLastError(code_, category_, message_);
}

Exception::~Exception() = default;

// The form is: code, category, quoted message, then a colon with file details and extra text
// separated by a comma, each left out when not noted.
std::string Exception::errorText() const
{
    std::string text = code_ + " " + category_ + " '" + message_ + "'";
    if (hasFileInfo_ || hasExtraText_) {
        text += ": ";
        if (hasFileInfo_) {
            text += fileInfoText_;
        }
        if (hasFileInfo_ && hasExtraText_) {
            text += ',';
        }
        if (hasExtraText_) {
            text += extraText_;
        }
    }
    return text;
}

const char *Exception::what() const noexcept
{
    try {
        // The text is rebuilt on each call and kept in the object, so an earlier pointer must not
        // be used after another call.
        what_ = errorText();
        const char *const *file = boost::get_error_info<boost::throw_file>(*this);
        const int *line = boost::get_error_info<boost::throw_line>(*this);
        const char *const *function = boost::get_error_info<boost::throw_function>(*this);
        // The source position is added only when file, line and function are all known, as they
        // are for errors raised with BOOST_THROW_EXCEPTION.
        if (file && *file && line && *line != -1 && function && *function) {
            what_ += "\t(" + fileNameOf(*file) + ":" + std::to_string(*line) + ") " + *function;
        }
        return what_.c_str();
    } catch (...) {
        // Building the text can run out of memory, and an exception leaving a noexcept function
        // would end the process.
        return "Unknown exception";
    }
}

const char *Exception::message() const noexcept
{
    return message_.c_str();
}

// Const, so that details can be added to an error caught by const reference.
void Exception::noteExtraText(const std::string &text) const
{
    extraText_ = text;
    hasExtraText_ = true;
}

void Exception::noteFileInfo(const FileInfo &info) const
{
    fileInfoText_ = fileInfoErrorText(info);
    hasFileInfo_ = true;
}

void recordExtraText(const Exception &error, const std::string &text)
{
    setLastErrorString(text);
    error.noteExtraText(text);
}

void recordFileInfo(const Exception &error, const FileInfo &info)
{
    setLastErrorFileInfo(info);
    error.noteFileInfo(info);
}

ApplicationException::ApplicationException(int code)
    : Exception(std::error_code(code, applicationCategory()))
{}

ApplicationException::~ApplicationException() = default;

XmlException::XmlException(const std::error_code &code)
    : Exception(code)
{}

XmlException::~XmlException() = default;

} // namespace orvalen::plugin::exception
