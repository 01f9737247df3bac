#pragma once

#include "shared/exception.h"
#include "shared/export.h"

#include <string>

namespace orvalen::plugin::cryptoki::exception {

/// An error of a PKCS#11 call: the error code (see `cryptoki::errorCode`) in the Cryptoki
/// category. Constructing it records the code, "Cryptoki" and the Russian text as the last
/// error; `message()` is the English PKCS#11 name text of the code.
class PLUGIN_EXPORT CryptokiException : public plugin::exception::Exception
{
public:
    explicit CryptokiException(int code);
    CryptokiException(const CryptokiException &) = default;
    ~CryptokiException() override;

    /// "token error <name>, code = 0x<hex>(<name>)", or "unknown token error" for a code
    /// without a PKCS#11 name. Valid as long as this object lives.
    const char *message() const noexcept override;

private:
    std::string name_;
};

} // namespace orvalen::plugin::cryptoki::exception
