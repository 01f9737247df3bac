#pragma once

#include "crypto/cryptoki/cryptoki.h"

#include <string>

namespace orvalen::plugin::cryptoki {

/// The file name of the vendor's PKCS#11 library in the program directory, and the
/// environment variable that points the module at another library (an absolute path).
inline constexpr const char *rutokenLibraryFile = "librtpkcs11ecp.so";
inline constexpr const char *rutokenLibraryVariable = "ORVALEN_RUTOKEN_LIBRARY";

/// The vendor's PKCS#11 library, loaded by absolute path. Construction raises
/// `std::runtime_error` "Не удалось прочитать файл ресурсов rutoken" when the file is missing.
class RuTokenCryptoki final : public Cryptoki
{
public:
    RuTokenCryptoki();

    /// "Rutoken ECP 3.0" from firmware major version 3 on (compared as a number), else
    /// "Rutoken ECP".
    std::string modelName(const CK_TOKEN_INFO *info) const override;
    /// "Рутокен ЭЦП 3.0" or "Рутокен ЭЦП 2.0", following `modelName`.
    std::string displayName(const CK_TOKEN_INFO *info) const override;

private:
    /// The vendor's extended function list; bound when offered, read by nothing.
    void *extendedFunctions = nullptr;
};

} // namespace orvalen::plugin::cryptoki
