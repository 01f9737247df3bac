/*
 * Constructs the base Cryptoki from what libraryFile() returns for esmart, with "esmart" as second
 * argument, and adds nothing more.
 */
#include "cryptoki.h"

#include "crypto/cryptoki/library_file.h"

namespace orvalen::plugin::cryptoki {

namespace {} // namespace

ESmartCryptoki::ESmartCryptoki()
    : Cryptoki(libraryFile(esmartLibraryFile,
                           esmartLibraryVariable,
                           "Не удалось прочитать файл ресурсов esmart"),
               "esmart")
{}

} // namespace orvalen::plugin::cryptoki
