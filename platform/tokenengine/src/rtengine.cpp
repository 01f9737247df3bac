#include "tokenengine/rtengine.h"

#include "internal.h"

#include <mutex>

// The library keeps one engine for the process: loads are counted, and the engine is handed
// out while at least one load is in force. The engine object itself is made once and kept:
// keys and method tables made through it may outlive one load, and the GOST engine under it
// must not be torn down and bound again while they exist.
namespace {

std::mutex engineMutex;
ENGINE *madeEngine = nullptr;
long loadCount = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) int rt_eng_load_engine()
{
    orvalen::plugin::tokenengine::trace("rt_eng_load_engine");
    const std::lock_guard<std::mutex> lock(engineMutex);
    if (madeEngine == nullptr) {
        madeEngine = orvalen::plugin::tokenengine::makeEngine();
        if (madeEngine == nullptr) {
            return 0;
        }
    }
    ++loadCount;
    return 1;
}

__attribute__((visibility("default"))) ENGINE *rt_eng_get0_engine()
{
    const std::lock_guard<std::mutex> lock(engineMutex);
    if (loadCount == 0 || madeEngine == nullptr || ENGINE_up_ref(madeEngine) != 1) {
        return nullptr;
    }
    return madeEngine;
}

__attribute__((visibility("default"))) int rt_eng_unload_engine()
{
    orvalen::plugin::tokenengine::trace("rt_eng_unload_engine");
    const std::lock_guard<std::mutex> lock(engineMutex);
    if (loadCount == 0) {
        return 0;
    }
    --loadCount;
    return 1;
}
}
