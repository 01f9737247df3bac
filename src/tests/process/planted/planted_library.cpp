// A library that someone else might leave where the installer option copies token libraries
// from: loading it creates the file that ORVALEN_PLANTED_MARK names, so a test sees whether
// the host ever loaded it.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void markLoaded()
{
    if (const char *mark = std::getenv("ORVALEN_PLANTED_MARK")) {
        if (std::FILE *file = std::fopen(mark, "w")) {
            std::fclose(file);
        }
    }
}

} // namespace
