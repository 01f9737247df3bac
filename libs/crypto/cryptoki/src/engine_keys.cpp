/*
 * Looks up four functions of the token engine library by name and hands out one process-wide table
 * of them, filled by the first `get` that succeeds.
 */
#include "engine_keys.h"

#include "crypto/ssl/ssl_exception.h"
#include "shared/path_registry.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <mutex>

#include <dlfcn.h>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kEngineLoadFailed = 50003;
constexpr const char *kLibraryName = "librtengine.so";

template <class Function>
Function symbol(void *library, const char *name)
{
    // `dlsym` gives null for a name that the library does not export; the caller checks for that.
    return reinterpret_cast<Function>(dlsym(library, name));
}

} // namespace

const EngineKeys &EngineKeys::get()
{
    // The lock covers the loading too, so concurrent first callers wait while one of them fills
    // the table. A call that throws leaves `keys` empty, and the next call tries again.
    static std::mutex mutex;
    static EngineKeys keys;
    const std::lock_guard<std::mutex> lock(mutex);
    if (keys.wrapSession != nullptr) {
        return keys;
    }
    const std::string path = (PathRegistry::thisDir() / kLibraryName).string();
    // Kept open for the process, as the engine handle keeps it.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        BOOST_LOG_TRIVIAL(error) << "cryptoki: cannot open " << path << ": " << dlerror();
        BOOST_THROW_EXCEPTION(ssl::exception::SslException(kEngineLoadFailed));
    }
    // The lookups go into a local first: `keys` changes only when all four are found, which lets
    // `wrapSession` alone mark the table as filled.
    EngineKeys found;
    found.wrapSession = symbol<rt_eng_p11_session_wrap_fn>(library, "rt_eng_p11_session_wrap");
    found.wrapKeyPair = symbol<rt_eng_p11_key_pair_wrap_fn>(library, "rt_eng_p11_key_pair_wrap");
    found.freeSession = symbol<rt_eng_p11_session_free_fn>(library, "rt_eng_p11_session_free");
    found.sessionResult =
        symbol<rt_eng_p11_session_result_fn>(library, "rt_eng_p11_session_result");
    if (!found.wrapSession || !found.wrapKeyPair || !found.freeSession || !found.sessionResult) {
        dlclose(library);
        BOOST_THROW_EXCEPTION(ssl::exception::SslException(kEngineLoadFailed));
    }
    keys = found;
    return keys;
}

} // namespace orvalen::plugin::cryptoki
