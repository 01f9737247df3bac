#pragma once

#include <functional>

namespace orvalen::plugin::cryptoki {

/// Runs an action when the scope ends, however it ends: the token code releases PKCS#11
/// sessions, logins and objects with it. An exception that leaves the action is logged and
/// swallowed; the destructor never throws.
class ResourceCleaner final
{
public:
    explicit ResourceCleaner(std::function<void()> action);
    ~ResourceCleaner();

    ResourceCleaner(const ResourceCleaner &) = delete;
    ResourceCleaner &operator=(const ResourceCleaner &) = delete;

private:
    std::function<void()> action;
};

} // namespace orvalen::plugin::cryptoki
