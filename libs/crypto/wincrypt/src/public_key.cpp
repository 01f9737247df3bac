/*
 * Copies the algorithm identifier, its encoded parameters and the key bytes out of a CryptoAPI
 * structure, by explicit length because the bytes may hold zeros.
 */
#include "crypto/wincrypt/public_key.h"

namespace orvalen::plugin::wincrypt {

PublicKey::PublicKey(const CERT_PUBLIC_KEY_INFO *info)
{
    // A null structure is accepted and leaves the members as their defaults made them.
    if (info == nullptr) {
        return;
    }
    if (info->Algorithm.pszObjId != nullptr) {
        algorithm_ = info->Algorithm.pszObjId;
    }
    const auto &parameters = info->Algorithm.Parameters;
    if (parameters.cbData != 0 && parameters.pbData != nullptr) {
        parameters_.assign(reinterpret_cast<const char *>(parameters.pbData), parameters.cbData);
    }
    const auto &key = info->PublicKey;
    if (key.cbData != 0 && key.pbData != nullptr) {
        value_.assign(reinterpret_cast<const char *>(key.pbData), key.cbData);
    }
}

} // namespace orvalen::plugin::wincrypt
