/*
 * Flattens a provider into a record of UTF-8 text fields and orders such records.
 */
#include "crypto/crypto_core/provider_description.h"

#include "crypto/crypto_core/i_provider.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <tuple>

namespace orvalen::plugin::crypto {

ProviderDescription describeProvider(const IProvider &provider)
{
    ProviderDescription d;
    d.name = wideToUtf8(provider.name());
    d.type = std::to_string(provider.type());
    const auto version = provider.version();
    // A provider without a version yields an empty string.
    d.version = version ? wideToUtf8(*version) : std::string();
    d.token = boolToString(provider.device() != nullptr);
    return d;
}

bool providerDescriptionLess(const ProviderDescription &a, const ProviderDescription &b)
{
    // The token flag takes no part, so two descriptions that differ just in it count as
    // equivalent.
    return std::tie(a.name, a.type, a.version) < std::tie(b.name, b.type, b.version);
}

} // namespace orvalen::plugin::crypto
