/*
 * Gathers the devices of a session's token modules, filters them by name and passes the session's
 * cache setting on to the tokens. The locked session pointer is held for the whole walk, because
 * the modules are reached through raw pointers. An expired session gives an empty result, or makes
 * the cache reset do nothing.
 */
#include "crypto/cryptoki/devices.h"

#include "session/itoken.h"
#include "session/module.h"
#include "session/session.h"

namespace orvalen::plugin::cryptoki {

DeviceSet allDevices(const boost::weak_ptr<Session> &session)
{
    DeviceSet result;
    const auto owner = session.lock();
    if (!owner) {
        return result;
    }
    for (auto *module : owner->modules()) {
        if (auto *token = module->token()) {
            const auto listed = token->devices();
            result.insert(listed.begin(), listed.end());
        }
    }
    return result;
}

DeviceSet devices(const boost::weak_ptr<Session> &session, boost::string_view filter)
{
    DeviceSet all = allDevices(session);
    if (filter.empty()) {
        return all;
    }
    DeviceSet result;
    for (const auto &device : all) {
        // The filter is known to be non-empty here, so the `true` has no effect.
        if (device->matches(filter, true)) {
            result.insert(device);
        }
    }
    return result;
}

boost::shared_ptr<Device> findDevice(const boost::weak_ptr<Session> &session,
                                     boost::string_view name)
{
    const auto found = devices(session, name);
    // With several matches the set's first is returned; none gives a null pointer.
    return found.empty() ? boost::shared_ptr<Device>() : *found.begin();
}

void resetTokenCaches(const boost::weak_ptr<Session> &session)
{
    const auto owner = session.lock();
    if (!owner) {
        return;
    }
    const bool cacheOn = owner->cache().enabled();
    for (auto *module : owner->modules()) {
        if (auto *token = module->token()) {
            token->setCacheMode(cacheOn, true);
        }
    }
}

} // namespace orvalen::plugin::cryptoki
