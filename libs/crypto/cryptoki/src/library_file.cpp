/*
 * Picks the path of a library, from the environment variable if it is set and not empty, otherwise
 * `fileName` in the registry's folder, and throws `missingText` unless a regular file is there.
 */
#include "crypto/cryptoki/library_file.h"

#include "shared/path_registry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <cstdlib>
#include <stdexcept>

namespace orvalen::plugin::cryptoki {

namespace fs = boost::filesystem;

fs::path libraryFile(const std::string &fileName,
                     const std::string &overrideVariable,
                     const std::string &missingText)
{
    fs::path path;
    const char *overridden = std::getenv(overrideVariable.c_str());
    if (overridden && *overridden) {
        path = overridden;
        // A relative path would depend on the current directory; it is refused, with no fallback
        // to the default file.
        if (!path.is_absolute()) {
            BOOST_LOG_TRIVIAL(error) << "cryptoki: " << overrideVariable
                                     << " is not an absolute path; no library is loaded";
            BOOST_THROW_EXCEPTION(std::runtime_error(missingText));
        }
    } else {
        path = PathRegistry::thisDir() / fileName;
    }
    // With an error code, a path that cannot be examined counts as not found and gets the same
    // exception.
    boost::system::error_code error;
    if (!fs::is_regular_file(path, error)) {
        BOOST_LOG_TRIVIAL(error) << "cryptoki: library not found: " << path.string();
        BOOST_THROW_EXCEPTION(std::runtime_error(missingText));
    }
    return path;
}

} // namespace orvalen::plugin::cryptoki
