#pragma once

#include "crypto/crypto_core/device.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

namespace orvalen::plugin::cryptoki {

// The tokens of the session's token modules, reached through the crypto core's module access
// (each module's `IToken`). The session gone: empty sets, null, nothing done.

/// Every device of every token module, by id then slot.
DeviceSet allDevices(const boost::weak_ptr<Session> &session);

/// All devices for an empty filter, else those that `matches(filter, true)`. A filter that
/// matches nothing and names a vendor whose library cannot be used raises that module's
/// error (30042, 30043).
DeviceSet devices(const boost::weak_ptr<Session> &session, boost::string_view filter);

/// The first of `devices(session, name)`; null when none.
boost::shared_ptr<Device> findDevice(const boost::weak_ptr<Session> &session,
                                     boost::string_view name);

/// Has every token module drop its device and certificate caches (and, with the session's
/// cache switched on, its loaded library).
void resetTokenCaches(const boost::weak_ptr<Session> &session);

} // namespace orvalen::plugin::cryptoki
