#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/forward.h"
#include "shared/export.h"

#include <string>

namespace orvalen::plugin::cryptoki {

/// Whether the token's public-key object with the container's `CKA_ID` holds the
/// certificate's key. Public keys need no login; an unusable library, a missing object or
/// another key give false. Fatal token results raise `CryptokiException`.
PLUGIN_EXPORT bool containerHoldsKey(const Device &device,
                                     const std::string &container,
                                     crypto::ICertificate &certificate);

} // namespace orvalen::plugin::cryptoki
