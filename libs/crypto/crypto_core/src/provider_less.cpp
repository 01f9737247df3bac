/*
 * Orders shared provider pointers by content: null first, then providers without a device, then
 * those with one.
 */
#include "crypto/crypto_core/provider_less.h"

#include "crypto/crypto_core/device.h"

#include <tuple>

namespace orvalen::plugin::crypto {

bool ProviderLess::operator()(const boost::shared_ptr<IProvider> &a,
                              const boost::shared_ptr<IProvider> &b) const
{
    if (!a || !b) {
        return !a && b;
    }
    const auto deviceA = a->device();
    const auto deviceB = b->device();
    if (!deviceA != !deviceB) {
        return !deviceA;
    }
    // Providers on a device compare by id and slot alone, so an equal pair makes them equivalent
    // even if their types or names differ.
    if (deviceA) {
        return std::tie(deviceA->id, deviceA->slot) < std::tie(deviceB->id, deviceB->slot);
    }
    if (a->type() != b->type()) {
        return a->type() < b->type();
    }
    if (a->name() != b->name()) {
        return a->name() < b->name();
    }
    return a->boundContainer() < b->boundContainer();
}

} // namespace orvalen::plugin::crypto
