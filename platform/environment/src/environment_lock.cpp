#include "environment/environment_lock.h"

#include <mutex>

namespace {

// Recursive, so that a holder may call a function that takes the lock again.
std::recursive_mutex &environmentMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

} // namespace

extern "C" {

void plugin_environment_lock(void)
{
    environmentMutex().lock();
}

void plugin_environment_unlock(void)
{
    environmentMutex().unlock();
}

} // extern "C"
