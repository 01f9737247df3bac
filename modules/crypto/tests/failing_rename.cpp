// Preloaded into the host by the process tests to make one step of writing files fail:
// the first rename or link onto the path in ORVALEN_FAILING_RENAME (the call that gives a
// written file its name) fails with EIO, and with
// ORVALEN_REFUSED_LINKS set every hard link is refused with EPERM, as on a file system that
// has none. Everything else goes to the C library.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace {

// Read once while the library loads: the host changes its environment from several threads
// later on.
std::string *failingRename = nullptr;
std::atomic<bool> renameFailed{false};
bool refusedLinks = false;

__attribute__((constructor)) void readSettings()
{
    if (const char *path = std::getenv("ORVALEN_FAILING_RENAME")) {
        failingRename = new std::string(path);
    }
    refusedLinks = std::getenv("ORVALEN_REFUSED_LINKS") != nullptr;
}

template <class Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    if (failingRename != nullptr && to != nullptr && *failingRename == to
        && !renameFailed.exchange(true)) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}

__attribute__((visibility("default"))) int
linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    if (failingRename != nullptr && to != nullptr && *failingRename == to
        && !renameFailed.exchange(true)) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    return real(fromFolder, from, toFolder, to, flags);
}

__attribute__((visibility("default"))) int link(const char *from, const char *to)
{
    if (refusedLinks) {
        errno = EPERM;
        return -1;
    }
    static const auto real = next<int (*)(const char *, const char *)>("link");
    return real(from, to);
}

} // extern "C"
