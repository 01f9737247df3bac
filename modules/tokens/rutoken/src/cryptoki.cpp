/*
 * Loads the vendor library and names its tokens by firmware generation, with one test behind both
 * names so that they cannot disagree.
 */
#include "cryptoki.h"

#include "crypto/cryptoki/library_file.h"

namespace orvalen::plugin::cryptoki {

namespace {

// Null information counts as the older generation.
bool isThirdGeneration(const CK_TOKEN_INFO *info)
{
    return info != nullptr && info->firmwareVersion.major >= 3;
}

} // namespace

std::string RuTokenCryptoki::modelName(const CK_TOKEN_INFO *info) const
{
    return isThirdGeneration(info) ? "Rutoken ECP 3.0" : "Rutoken ECP";
}

std::string RuTokenCryptoki::displayName(const CK_TOKEN_INFO *info) const
{
    // The older display name carries "2.0", though the model name has no number.
    return isThirdGeneration(info) ? "Рутокен ЭЦП 3.0" : "Рутокен ЭЦП 2.0";
}

RuTokenCryptoki::RuTokenCryptoki()
    : Cryptoki(libraryFile(rutokenLibraryFile,
                           rutokenLibraryVariable,
                           "Не удалось прочитать файл ресурсов rutoken"),
               "RuToken")
{
    using GetExtended = CK_RV (*)(void **);
    // Optional: a library without this symbol leaves the pointer null and still loads.
    if (const auto getExtended =
            reinterpret_cast<GetExtended>(symbol("C_EX_GetFunctionListExtended"))) {
        getExtended(&extendedFunctions);
    }
}

} // namespace orvalen::plugin::cryptoki
