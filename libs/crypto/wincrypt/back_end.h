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
void registerBackEnd();

/// Names the session whose cache keeps the remembered container passwords. A module names
/// the host's session that attached it: its own `Session::instance()` would be another
/// object, with a cache of its own that the host's "cache" switch never reaches. Until a
/// session is named, `Session::instance()`.
void useSession(const boost::weak_ptr<Session> &session);

/// `useSession(session)`, then `registerBackEnd()`.
void registerBackEnd(const boost::weak_ptr<Session> &session);

/// The session named by `useSession`, else `Session::instance()`.
boost::weak_ptr<Session> backEndSession();

} // namespace orvalen::plugin::wincrypt
