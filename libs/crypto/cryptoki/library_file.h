#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace orvalen::plugin::cryptoki {

/// The PKCS#11 library file of a token module: the absolute path in the environment variable
/// `overrideVariable` when it is set and not empty, else `fileName` in the program
/// directory. Raises `std::runtime_error` with `missingText` when the override is not an
/// absolute path or when the file does not exist; the existence is tested on every call.
boost::filesystem::path libraryFile(const std::string &fileName,
                                    const std::string &overrideVariable,
                                    const std::string &missingText);

} // namespace orvalen::plugin::cryptoki
