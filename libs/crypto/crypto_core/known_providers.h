#pragma once

#include "crypto/crypto_core/i_provider.h"

#include <vector>

namespace orvalen::plugin::crypto {

/// The fifteen supported providers and token models, in search order. The registry hands
/// out copies of these entries.
const std::vector<IProvider::Info> &knownProviders();

/// The four algorithm suites, in search order.
const std::vector<IProvider::AlgorithmParamSet> &algorithmSuites();

} // namespace orvalen::plugin::crypto
