#pragma once

#include "session/ihandler.h"

namespace orvalen::plugin::module {

class Module;

/// The working part of the Crypto module: its back ends, the XML libraries and its methods.
/// It is a library of its own, `cryptoMethodsFile` beside the module, that the module
/// loads at its first request, so that a host that never meets a crypto request never loads
/// it. The library holds its own crypto core, as every deliverable does.
class CryptoMethodsPart
{
public:
    virtual ~CryptoMethodsPart() = default;

    /// The module's methods by name; each reads `module`'s session on each call. `module`
    /// outlives the part.
    virtual IHandler::MethodRegistry methodRegistry(const Module &module) = 0;
};

/// The file name of the working part, in the folder of the module.
inline constexpr const char *cryptoMethodsFile = "veldra_methods.so";

/// The one function the working part exports, of type `MakeCryptoMethods`: a new part that
/// the caller owns, or null when it could not be made.
inline constexpr const char *cryptoMethodsEntry = "orvalen_plugin_crypto_methods";

using MakeCryptoMethods = CryptoMethodsPart *(*)();

} // namespace orvalen::plugin::module
