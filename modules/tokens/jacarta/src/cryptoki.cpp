/*
 * Loads the vendor library through the shared base, then picks up its extended function list if
 * there is one.
 */
#include "cryptoki.h"

#include "crypto/cryptoki/library_file.h"

namespace orvalen::plugin::cryptoki {

namespace {} // namespace

JacartaCryptoki::JacartaCryptoki()
    : Cryptoki(libraryFile(jacartaLibraryFile,
                           jacartaLibraryVariable,
                           "Не удалось прочитать файл ресурсов jacarta"),
               "Jacarta")
{
    using GetExtended = CK_RV (*)(void **);
    // The symbol is optional: without it the pointer stays null and construction still succeeds.
    if (const auto getExtended = reinterpret_cast<GetExtended>(symbol("JC_GetFunctionList"))) {
        getExtended(&extendedFunctions);
    }
}

} // namespace orvalen::plugin::cryptoki
