#pragma once

#include "crypto/cryptoki/cryptoki.h"

#include <string>

namespace orvalen::plugin::cryptoki {

/// The file name of the vendor's PKCS#11 library in the program directory, and the
/// environment variable that points the module at another library (an absolute path).
inline constexpr const char *esmartLibraryFile = "libisbc_pkcs11_main.so";
inline constexpr const char *esmartLibraryVariable = "ORVALEN_ESMART_LIBRARY";

/// The vendor's PKCS#11 library, loaded by absolute path. Construction raises
/// `std::runtime_error` "Не удалось прочитать файл ресурсов esmart" when the file is missing.
class ESmartCryptoki final : public Cryptoki
{
public:
    ESmartCryptoki();

    /// "ESMARTToken GOST"; the information is not read.
    std::string modelName(const CK_TOKEN_INFO *) const override { return "ESMARTToken GOST"; }

    std::string displayName(const CK_TOKEN_INFO *) const override { return "ESMARTToken GOST"; }
};

} // namespace orvalen::plugin::cryptoki
