#pragma once

#include <boost/weak_ptr.hpp>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::module {

/// Registers this module's back ends with its own crypto core, once per process: the
/// CryptoAPI back end, and the token back end with the module access over the host's
/// session.
void registerBackEnds();

/// Hands the back ends the session that attached this module, the host's: the CryptoAPI
/// back end keeps the remembered container passwords in its cache, under its "cache" switch.
/// This library's own `Session::instance()` would be a second session with a module scan
/// and a cache of its own.
void serveSession(const boost::weak_ptr<Session> &session);

} // namespace orvalen::plugin::module
