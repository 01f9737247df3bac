/*
 * Lists the tokens of a session and picks them out by name. The walk goes through the session's
 * token modules, and the filter and the single look-up build on it in turn. A session that can no
 * longer be locked yields an empty set from the walk, not an error.
 */
#include "crypto/cryptoki/device_walk.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/case_folding.h"
#include "shared/encoding.h"

namespace orvalen::plugin::cryptoki {

bool Device::matches(boost::string_view name, bool emptyMatches) const
{
    if (emptyMatches && name.empty()) {
        return true;
    }
    // Compared as text: bytes that are not UTF-8 would read as fewer characters than were
    // sent, and so could equal a field (an empty label, say) that nobody named.
    if (!isWellFormedUtf8(name)) {
        return false;
    }
    const std::wstring wanted = crypto::detail::lowerUtf8(std::string(name));
    for (const std::string *field : {&id, &serial, &label, &model, &alias}) {
        // The fields are tested too, so one that is not UTF-8 is left out of the comparison and
        // the others can still match.
        if (isWellFormedUtf8(*field) && crypto::detail::lowerUtf8(*field) == wanted) {
            return true;
        }
    }
    return false;
}

DeviceSet allDevices(const boost::weak_ptr<Session> &session)
{
    DeviceSet result;
    const auto view = crypto::BackEnds::lockSession(session);
    if (!view) {
        return result;
    }
    for (const auto &module : view->tokenModules) {
        // A module may come without this callback, so it is tested before the call.
        if (module.devices) {
            for (const auto &device : module.devices()) {
                if (device) {
                    result.insert(device);
                }
            }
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
    DeviceSet matching;
    for (const auto &device : all) {
        if (device->matches(filter, true)) {
            matching.insert(device);
        }
    }
    // Reached only with a name that matched nothing; an empty filter has returned above, even when
    // there are no devices.
    if (matching.empty()) {
        crypto::BackEnds::checkNamedVendor(session, filter);
    }
    return matching;
}

boost::shared_ptr<Device> findDevice(const boost::weak_ptr<Session> &session,
                                     boost::string_view name)
{
    const DeviceSet found = devices(session, name);
    // Several tokens may match; the first in the set's order is taken, and an empty name takes the
    // first of all.
    return found.empty() ? boost::shared_ptr<Device>() : *found.begin();
}

void resetTokenCaches(const boost::weak_ptr<Session> &session)
{
    const auto view = crypto::BackEnds::lockSession(session);
    if (!view) {
        return;
    }
    for (const auto &module : view->tokenModules) {
        if (module.setCacheMode) {
            module.setCacheMode(view->cacheEnabled, true);
        }
    }
}

} // namespace orvalen::plugin::cryptoki
