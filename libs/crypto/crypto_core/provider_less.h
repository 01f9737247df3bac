#pragma once

#include "crypto/crypto_core/i_provider.h"

#include <boost/shared_ptr.hpp>

#include <set>

namespace orvalen::plugin::crypto {

/// The order of providers in sets: CSPs (no device) before tokens; tokens by device id and
/// slot; CSPs by type, name and bound container (none first). Equal providers are one
/// element.
struct ProviderLess
{
    bool operator()(const boost::shared_ptr<IProvider> &a,
                    const boost::shared_ptr<IProvider> &b) const;
};

using ProviderSet = std::set<boost::shared_ptr<IProvider>, ProviderLess>;

} // namespace orvalen::plugin::crypto
