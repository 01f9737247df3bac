/*
 * Shares one OpenSSL engine among the ENGINE handles of the process. The first handle opens the
 * engine library, loads and initialises the engine and makes it the default for the chosen
 * methods; later handles only raise a count, and the last release unloads it. Both paths hold the
 * mutex of the shared state from start to end, so a handle never sees a half-loaded engine.
 */
#include "crypto/ssl/engine.h"

#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "shared/path_registry.h"
#include "tokenengine/rtengine.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>

#include <dlfcn.h>

namespace orvalen::plugin::ssl {

namespace {

constexpr const char *kLibraryName = "librtengine.so";
// Every method of ENGINE_METHOD_ALL except random numbers: OpenSSL keeps its own generator.
constexpr unsigned int kDefaultMethods = ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND;

/// The engine the living handles share, under its mutex.
struct SharedEngine
{
    std::mutex mutex;
    // Number of living handles; engine is set for as long as this is above zero.
    long users = 0;
    ::ENGINE *engine = nullptr;
    void *library = nullptr;
    rt_eng_load_engine_fn load = nullptr;
    rt_eng_get0_engine_fn get0 = nullptr;
    rt_eng_unload_engine_fn unload = nullptr;
};

SharedEngine &shared()
{
    static SharedEngine state;
    return state;
}

/// Opens the engine library once, by absolute path; false when it or a function is missing.
bool openLibrary(SharedEngine &state)
{
    if (state.library == nullptr) {
        const std::string path = (PathRegistry::thisDir() / kLibraryName).string();
        // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps
        // the library's symbols out of other libraries' lookups.
        void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            BOOST_LOG_TRIVIAL(error) << "ssl: cannot open " << path << ": " << dlerror();
            return false;
        }
        state.load = reinterpret_cast<rt_eng_load_engine_fn>(dlsym(library, "rt_eng_load_engine"));
        state.get0 = reinterpret_cast<rt_eng_get0_engine_fn>(dlsym(library, "rt_eng_get0_engine"));
        state.unload =
            reinterpret_cast<rt_eng_unload_engine_fn>(dlsym(library, "rt_eng_unload_engine"));
        // library stays null on this path, so the next handle tries again from the start.
        if (state.load == nullptr || state.get0 == nullptr || state.unload == nullptr) {
            dlclose(library);
            return false;
        }
        // Kept open for the life of the process: the engine's code may still be referenced
        // by OpenSSL's tables after the last unload.
        state.library = library;
    }
    return true;
}

void unloadEngine(SharedEngine &state)
{
    ::ENGINE *engine = state.engine;
    // The registrations go first, while the engine is still valid; ENGINE_finish then returns the
    // reference taken by ENGINE_init.
    ENGINE_unregister_pkey_asn1_meths(engine);
    ENGINE_unregister_pkey_meths(engine);
    ENGINE_unregister_digests(engine);
    ENGINE_unregister_ciphers(engine);
    ENGINE_finish(engine);
    ENGINE_free(engine);
    state.engine = nullptr;
    // A failed unload is only logged. engine is already null, so a later handle starts a new load.
    if (state.unload() == 0) {
        const std::string text = tools::lastError();
        BOOST_LOG_TRIVIAL(error) << "ssl: " << exception::sslCategory().message(50004) << ' '
                                 << text;
    }
}

void loadEngine(::ENGINE *&handle)
{
    SharedEngine &state = shared();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.users > 0) {
        ++state.users;
        handle = state.engine;
        return;
    }
    // With these options the call reads no OpenSSL configuration file and installs no exit
    // handler.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50002));
    }
    if (!openLibrary(state) || state.load() == 0) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50003));
    }
    ::ENGINE *engine = state.get0();
    if (engine == nullptr) {
        // The error is captured before the clean-up, whose own OpenSSL calls could change the
        // error queue.
        auto error = exception::withLastError(50003);
        state.unload();
        BOOST_THROW_EXCEPTION(error);
    }
    if (ENGINE_init(engine) != 1) {
        auto error = exception::withLastError(50005);
        ENGINE_free(engine);
        state.unload();
        BOOST_THROW_EXCEPTION(error);
    }
    if (ENGINE_set_default(engine, kDefaultMethods) != 1) {
        auto error = exception::withLastError(50006);
        // unloadEngine works on state.engine, so it is set just for the clean-up; users is still
        // 0.
        state.engine = engine;
        unloadEngine(state);
        BOOST_THROW_EXCEPTION(error);
    }
    state.engine = engine;
    state.users = 1;
    handle = engine;
}

void releaseEngine(::ENGINE *&handle)
{
    SharedEngine &state = shared();
    const std::lock_guard<std::mutex> lock(state.mutex);
    handle = nullptr;
    // The count is tested before it is lowered, so it cannot fall below zero.
    if (state.users > 0 && --state.users == 0) {
        unloadEngine(state);
    }
}

} // namespace

ENGINE::ENGINE()
    : scoped_handle(&loadEngine, &releaseEngine)
{}

} // namespace orvalen::plugin::ssl
