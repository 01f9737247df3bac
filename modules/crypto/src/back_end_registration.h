#pragma once

#include "crypto/crypto_core/back_ends.h"

#include <vector>

namespace orvalen::plugin::module {

class Module;

/// What the crypto core sees of the loaded modules: the cache switch and, for each module
/// that offers `IToken`, its devices, certificates and cache.
crypto::SessionView sessionView(bool cacheEnabled, const std::vector<Module *> &modules);

/// Registers this module's back ends with its own crypto core, once per process: the
/// CryptoAPI back end, the module access over the host's session and the token walk.
void registerBackEnds();

} // namespace orvalen::plugin::module
