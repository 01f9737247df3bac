#pragma once

#include "crypto/cryptoki/cryptoki.h"

#include <string>

namespace orvalen::plugin::cryptoki {

/// The file name of the vendor's PKCS#11 library in the program directory, and the
/// environment variable that points the module at another library (an absolute path).
inline constexpr const char *jacartaLibraryFile = "libjcPKCS11-2.so";
inline constexpr const char *jacartaLibraryVariable = "ORVALEN_JACARTA_LIBRARY";

/// The vendor's PKCS#11 library, loaded by absolute path. Construction raises
/// `std::runtime_error` "Не удалось прочитать файл ресурсов jacarta" when the file is missing.
class JacartaCryptoki final : public Cryptoki
{
public:
    JacartaCryptoki();

    /// "JaCarta GOST 2.0"; the information is not read.
    std::string modelName(const CK_TOKEN_INFO *) const override { return "JaCarta GOST 2.0"; }

    std::string displayName(const CK_TOKEN_INFO *) const override { return "JaCarta GOST 2.0"; }

private:
    /// The vendor's extended function list; bound when offered, read by nothing.
    void *extendedFunctions = nullptr;
};

} // namespace orvalen::plugin::cryptoki
