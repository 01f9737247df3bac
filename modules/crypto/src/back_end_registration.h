#pragma once

namespace orvalen::plugin::module {

/// Registers this module's back ends with its own crypto core, once per process: the
/// CryptoAPI back end, and the token back end with the module access over the host's
/// session.
void registerBackEnds();

} // namespace orvalen::plugin::module
