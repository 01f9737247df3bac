#pragma once

#include "shared/exception.h"
#include "shared/export.h"

#include <string>
#include <system_error>

namespace orvalen::plugin::ssl::exception {

/// The Ssl error category ("Ssl", codes 500xx with Russian texts).
const std::error_category &sslCategory();

/// The OpenSSL error-queue text attached to an Ssl error; attaching it also records it as
/// the last error's extra text.
using Module_ = plugin::exception::Module_;

/// An error of the OpenSSL layer, Ssl category.
class PLUGIN_EXPORT SslException : public plugin::exception::Exception
{
public:
    explicit SslException(int code);
    SslException(const SslException &) = default;
    ~SslException() override;

    /// The category's text for the code.
    const char *message() const noexcept override;

private:
    mutable std::string messageText_;
};

/// Attaches the text as the error's `Module_`; answers the error for throwing.
SslException attachModule(SslException error, const std::string &text);

/// An Ssl error of the code carrying the calling thread's OpenSSL error-queue text.
SslException withLastError(int code);

} // namespace orvalen::plugin::ssl::exception
