#pragma once

#include "crypto/crypto_core/forward.h"

#include <set>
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

struct ProviderDescriptionLess
{
    bool operator()(const ProviderDescription &a, const ProviderDescription &b) const
    {
        return providerDescriptionLess(a, b);
    }
};

/// Descriptions in listing order; two equal by that order are one.
using ProviderDescriptions = std::set<ProviderDescription, ProviderDescriptionLess>;

/// JSON: "name", "type", "version", "token".
template <class Io>
void jsonIo(Io &io, ProviderDescription &description);

} // namespace orvalen::plugin::crypto
