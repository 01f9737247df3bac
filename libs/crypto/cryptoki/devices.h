#pragma once

#include "crypto/crypto_core/device.h"

#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

namespace orvalen::plugin {
class Session;
} // namespace orvalen::plugin

namespace orvalen::plugin::cryptoki {

// The token devices of the session's token modules. Each call asks the modules again; what
// they serve from their caches is theirs to decide. A session that is gone has no devices.

/// The devices of every module that offers a token interface now.
DeviceSet allDevices(const boost::weak_ptr<Session> &session);

/// All devices for an empty filter, else those that `Device::matches(filter, true)`.
DeviceSet devices(const boost::weak_ptr<Session> &session, boost::string_view filter);

/// The first device in set order (lowest id) that the name names; null when none.
boost::shared_ptr<Device> findDevice(const boost::weak_ptr<Session> &session,
                                     boost::string_view name);

/// Makes every token module drop its lists (and, with the cache switch on, its library) so
/// the next listing reads the tokens again.
void resetTokenCaches(const boost::weak_ptr<Session> &session);

} // namespace orvalen::plugin::cryptoki
