#pragma once

#include "environment/environment_lock.h"

namespace orvalen::plugin::detail {

/// Holds the process-wide environment lock for its lifetime.
class EnvironmentGuard final
{
public:
    EnvironmentGuard() { plugin_environment_lock(); }

    ~EnvironmentGuard() { plugin_environment_unlock(); }

    EnvironmentGuard(const EnvironmentGuard &) = delete;
    EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;
};

} // namespace orvalen::plugin::detail
