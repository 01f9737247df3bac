#pragma once

#include "crypto/cryptoki/pkcs11.h"

namespace orvalen::plugin::cryptoki {

/// The error code of a PKCS#11 result: 40000 + the low 16 bits, plus 9000 for the
/// vendor-defined results (bit 31 set). `CKR_OK` gives 40000.
int errorCode(CK_RV rv) noexcept;

/// False for the results the token code goes on after (success, an unknown slot, a general
/// or function failure, an invalid session, a missing token, an already initialised
/// library); true for every other result, which callers raise as `CryptokiException`.
bool isFatalError(CK_RV rv);

} // namespace orvalen::plugin::cryptoki
