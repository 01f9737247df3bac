/*
 * Maps raw token results to the library's own error numbers and sorts out which results count as
 * fatal.
 */
#include "crypto/cryptoki/cryptoki_error.h"

#include <set>

namespace orvalen::plugin::cryptoki {

int errorCode(CK_RV rv) noexcept
{
    // 0xA0 gives 40160, and 0x80000005 gives 40005 + 9000 = 49005.
    const int code = 40000 + static_cast<int>(rv & 0xFFFFu);
    return (rv & 0x80000000u) != 0 ? code + 9000 : code;
}

bool isFatalError(CK_RV rv)
{
    static const std::set<CK_RV> notFailures{
        CKR_OK,
        CKR_SLOT_ID_INVALID,
        CKR_GENERAL_ERROR,
        CKR_FUNCTION_FAILED,
        CKR_SESSION_HANDLE_INVALID,
        CKR_TOKEN_NOT_PRESENT,
        CKR_CRYPTOKI_ALREADY_INITIALIZED,
    };
    return notFailures.count(rv) == 0;
}

} // namespace orvalen::plugin::cryptoki
