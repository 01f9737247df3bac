#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace orvalen::plugin::detail {

/// A hidden name beside `target` that no one is likely to use: a dot, the target's file name
/// (shortened so that the result still fits a file-name component), a random part and
/// `ending`. Whether the name is free is for the caller to find out when it creates the file.
boost::filesystem::path siblingName(const boost::filesystem::path &target,
                                    const std::string &ending);

} // namespace orvalen::plugin::detail
