#pragma once

#include "wincrypt/wincrypt_types.h"

#include <string>

namespace orvalen::plugin::wincrypt {

/// Whether the key `keySpec` of a context opened with CRYPT_SILENT signs without asking the
/// user anything: one probe signature with the digest `hashOid`. False only when CryptoAPI
/// answers that it would have to ask (NTE_SILENT_CONTEXT); any other failure is left to the
/// key's real use.
bool usableSilently(::HCRYPTPROV provider, DWORD keySpec, const std::string &hashOid);

} // namespace orvalen::plugin::wincrypt
