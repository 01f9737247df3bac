/*
 * Tests whether a key signs without user interaction by making a trial signature over a few bytes.
 * Only the error NTE_SILENT_CONTEXT answers false: an unknown hash or another failure does not
 * show that a prompt is needed.
 */
#include "crypto/wincrypt/silent_key.h"

#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/wincrypt_handler.h"

namespace orvalen::plugin::wincrypt {

bool usableSilently(::HCRYPTPROV provider, DWORD keySpec, const std::string &hashOid)
{
    const PCCRYPT_OID_INFO info = CryptFindOIDInfo(hashOid.c_str());
    if (info == nullptr || info->Algid == 0) {
        return true;
    }
    HCRYPTHASH hash;
    if (!CryptCreateHash(provider, info->Algid, &hash.value)) {
        hash.value = 0;
        return true;
    }
    const BYTE probe[] = {'p', 'r', 'o', 'b', 'e'};
    DWORD size = 0;
    // With a null buffer the first call only reports the signature's size.
    if (CryptHashData(hash.value, probe, sizeof probe)
        && CryptSignHashA(hash.value, keySpec, nullptr, &size)) {
        std::string signature(size, '\0');
        if (CryptSignHashA(hash.value, keySpec, reinterpret_cast<BYTE *>(&signature[0]), &size)) {
            return true;
        }
    }
    return GetLastError() != NTE_SILENT_CONTEXT;
}

} // namespace orvalen::plugin::wincrypt
