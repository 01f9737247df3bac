#pragma once

#include "crypto/crypto_core/forward.h"

#include <string>

namespace orvalen::plugin::crypto {

/// A provider as flat texts.
struct ProviderDescription
{
    std::string name;
    std::string type; ///< signed decimal
    std::string version;
    std::string token; ///< "true" for a token device
};

ProviderDescription describeProvider(const IProvider &provider);

/// Orders by name, type text and version text, byte by byte; the token flag takes no part.
bool providerDescriptionLess(const ProviderDescription &a, const ProviderDescription &b);

} // namespace orvalen::plugin::crypto
