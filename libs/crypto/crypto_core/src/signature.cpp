#include "crypto/crypto_core/signature.h"

#include "shared/text_tools.h"

namespace orvalen::plugin::crypto::format {

bool Signature::Timestamp::required() const
{
    return toBool(require);
}

} // namespace orvalen::plugin::crypto::format
