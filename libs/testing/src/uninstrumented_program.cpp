#include "testing/child_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUGIN_TESTING_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define PLUGIN_TESTING_ASAN 1
#endif

#ifdef PLUGIN_TESTING_ASAN
#include <cstdlib>

#include <dlfcn.h>

extern "C" void __asan_init();
#endif

namespace orvalen::plugin::testing {

namespace {

#ifdef PLUGIN_TESTING_ASAN
/// The shared AddressSanitizer runtime this process runs on; empty when it is linked in.
std::string sanitizerRuntime()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&__asan_init), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}
#endif

} // namespace

ChildResult runProgramLoadingOurLibrary(const std::string &program,
                                        const std::vector<std::string> &arguments,
                                        const std::string &input)
{
#ifdef PLUGIN_TESTING_ASAN
    // The program's own leaks (pkcs11-tool leaves OpenSSL objects behind) are not ours.
    const char *options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> preloaded{
        "LD_PRELOAD=" + sanitizerRuntime(),
        "ASAN_OPTIONS=" + std::string(options ? options : "") + ":detect_leaks=0",
        program};
    preloaded.insert(preloaded.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/env", preloaded, input);
#else
    return runProgram(program, arguments, input);
#endif
}

} // namespace orvalen::plugin::testing
