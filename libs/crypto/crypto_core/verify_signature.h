#pragma once

#include "shared/file_info.h"

#include <string>

namespace orvalen::plugin::crypto::format {

/// The verification request of "verifySignature".
struct VerifySignature
{
    FileInfo certificate;
    FileInfo content;
    FileInfo signature;
    std::string provider;
    std::string type;
};

/// JSON: "type" required; "content", "signature", "provider", "certificate" optional.
template <class Io>
void jsonIo(Io &io, VerifySignature &request);

} // namespace orvalen::plugin::crypto::format
