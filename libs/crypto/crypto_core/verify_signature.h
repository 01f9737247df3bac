#pragma once

#include <string>

namespace orvalen::plugin::crypto::format {

/// The verification request, as far as the crypto core reads it.
struct VerifySignature
{
    std::string provider;
    std::string type;
};

} // namespace orvalen::plugin::crypto::format
