/*
 * Makes a fresh folder under TMPDIR, or /tmp when that is unset or empty, and points the home and
 * XDG variables of the whole process into it. The destructor removes the tree unless told to keep
 * it.
 */
#include "testing/temporary_home.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace orvalen::plugin::testing {

TemporaryHome::TemporaryHome()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/plugin-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = buffer.data();
    const std::string runtime = path_ + "/run";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TemporaryHome::~TemporaryHome()
{
    // Being set is enough, even to an empty value.
    if (std::getenv("PLUGIN_KEEP_TEST_HOME")) {
        return;
    }
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

} // namespace orvalen::plugin::testing
