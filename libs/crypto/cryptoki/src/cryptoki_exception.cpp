/*
 * Builds an exception from an error number, rendering its text once at construction so that
 * reading it later cannot fail or allocate.
 */
#include "crypto/cryptoki/cryptoki_exception.h"

#include "crypto/cryptoki/cryptoki_category.h"

#include <cstdio>

namespace orvalen::plugin::cryptoki::exception {

namespace {

/// The name text of a code; vendor results are shown with their own `CK_RV` value.
std::string nameText(int code)
{
    const char *name = cryptokiErrorName(code);
    if (!name) {
        return "unknown token error";
    }
    // 49005 is printed as 80000005, while 40160 lies below the vendor range and is printed as it
    // stands, 9ce0.
    const unsigned long value = code < 49000
                                    ? static_cast<unsigned long>(code)
                                    : static_cast<unsigned long>(code - 49000) + 0x80000000ul;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx", value);
    return std::string("token error ") + name + ", code = 0x" + hex + "(" + name + ")";
}

} // namespace

CryptokiException::CryptokiException(int code)
    : Exception(std::error_code(code, cryptokiCategory()))
    , name_(nameText(code))
{}

CryptokiException::~CryptokiException() = default;

const char *CryptokiException::message() const noexcept
{
    // The pointer stays valid only as long as this exception object lives.
    return name_.c_str();
}

} // namespace orvalen::plugin::cryptoki::exception
