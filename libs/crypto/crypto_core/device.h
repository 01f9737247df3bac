#pragma once

#include "crypto/crypto_core/forward.h"

#include <string>

namespace orvalen::plugin::cryptoki {

/// One present token, as the token module that enumerated it describes it. The texts are
/// the token's own bytes with trailing blanks removed.
struct Device
{
    const module::IToken *token = nullptr;
    unsigned long slot = 0;
    std::string label;
    std::string serial;
    std::string model;
    std::string alias;
    std::string id; ///< model, one blank, serial
    std::string hardwareVersion;
    std::string firmwareVersion;
};

} // namespace orvalen::plugin::cryptoki
