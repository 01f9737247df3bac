#include "tokenengine/rtengine.h"

#include <mutex>

// The library keeps one engine for the process: loads are counted, and the engine is let go
// when the last load is undone.
namespace {

std::mutex engineMutex;
ENGINE *loadedEngine = nullptr;
long loadCount = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) int rt_eng_load_engine()
{
    const std::lock_guard<std::mutex> lock(engineMutex);
    if (loadCount == 0) {
        ENGINE *engine = ENGINE_by_id("gost");
        if (engine == nullptr) {
            return 0;
        }
        loadedEngine = engine;
    }
    ++loadCount;
    return 1;
}

__attribute__((visibility("default"))) ENGINE *rt_eng_get0_engine()
{
    const std::lock_guard<std::mutex> lock(engineMutex);
    if (loadedEngine == nullptr || ENGINE_up_ref(loadedEngine) != 1) {
        return nullptr;
    }
    return loadedEngine;
}

__attribute__((visibility("default"))) int rt_eng_unload_engine()
{
    const std::lock_guard<std::mutex> lock(engineMutex);
    if (loadCount == 0) {
        return 0;
    }
    if (--loadCount == 0) {
        ENGINE_free(loadedEngine);
        loadedEngine = nullptr;
    }
    return 1;
}
}
