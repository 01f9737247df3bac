#pragma once

#include <boost/weak_ptr.hpp>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::wincrypt {

/// Registers this back end with the deliverable's crypto core: the makers of providers,
/// certificates, stores and private keys, the installed providers, the friendly-name setter,
/// and the checked wrappers as the source of Windows errors. Call once at start-up, before
/// the first request.
/// `session` is the session whose cache keeps the remembered container passwords: the
/// module's reference to the host's session. Without it, `Session::instance()`.
void registerBackEnd(const boost::weak_ptr<Session> &session);
void registerBackEnd();

/// The session given to `registerBackEnd`, else `Session::instance()`.
boost::weak_ptr<Session> backEndSession();

} // namespace orvalen::plugin::wincrypt
