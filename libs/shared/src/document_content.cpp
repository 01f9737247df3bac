/*
 * Turns the bytes of a document as read into its raw bytes, and raises the errors for documents
 * that cannot be found or opened.
 */
#include "shared/src/document_content.h"

#include "shared/converters.h"
#include "shared/exception.h"
#include "shared/file_info.h"

#include <boost/throw_exception.hpp>

#include <cerrno>

namespace orvalen::plugin::detail {

bool needsConversion(const FileInfo &info)
{
    return info.contentEncoding == "base64" || info.contentFormat == "ucs2le";
}

std::string converted(std::string bytes, const FileInfo &info)
{
    // Base64 is the outer layer and has to come off first; the UTF-16LE step then works on the
    // decoded UTF-8 text.
    if (info.contentEncoding == "base64") {
        bytes = base64::converter::Decoder().convert(bytes.data(), bytes.size());
    }
    if (info.contentFormat == "ucs2le") {
        bytes = ucs2le::converter::Encoder().convert(bytes.data(), bytes.size());
    }
    return bytes;
}

void fileNotFound(const std::string &path)
{
    BOOST_THROW_EXCEPTION(exception::ApplicationException(20009) << exception::Path_(path));
}

void fileNotOpened(const std::string &path, const std::system_error &error)
{
    const int code = error.code().value();
    // Error numbers have a meaning only within their category, so the errno constants are compared
    // for the generic one alone. Other failures end up as 20009.
    if (error.code().category() == std::generic_category()
        && (code == EMFILE || code == ENFILE || code == ENOMEM)) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001)
                              << exception::Path_(path) << exception::Message_(error.what()));
    }
    fileNotFound(path);
}

} // namespace orvalen::plugin::detail
