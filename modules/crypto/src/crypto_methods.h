#pragma once

#include "crypto_methods_part.h"

namespace orvalen::plugin::module {

/// The working part of the Crypto module. Made once per module: it registers the back ends
/// with this library's crypto core, and the XML libraries are set up by the first request
/// that needs them and kept from then on.
class CryptoMethods final : public CryptoMethodsPart
{
public:
    CryptoMethods();
    ~CryptoMethods() override;

    CryptoMethods(const CryptoMethods &) = delete;
    CryptoMethods &operator=(const CryptoMethods &) = delete;

    /// Hands the back ends the session of `module` (the host's, once it has attached the
    /// module) and answers the twelve methods.
    IHandler::MethodRegistry methodRegistry(const Module &module) override;
};

} // namespace orvalen::plugin::module
