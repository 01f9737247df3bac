#pragma once

namespace orvalen::plugin::wincrypt {

/// Registers this back end with the deliverable's crypto core: the makers of providers,
/// certificates, stores and private keys, the installed providers, the friendly-name setter,
/// and the checked wrappers as the source of Windows errors. Call once at start-up, before
/// the first request.
void registerBackEnd();

} // namespace orvalen::plugin::wincrypt
