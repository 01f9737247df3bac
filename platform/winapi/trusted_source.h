#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace orvalen::plugin::winapi {

/// A file the host copies or loads, checked as installer scripts are: a regular file (no link)
/// owned by root or by the user running the host, in folders owned by them, none of them
/// writable by anyone else, up to "/"; a sticky folder of root's (as /tmp) may be writable by
/// others, since they cannot replace or remove what lies in it. `real` is the path that was
/// checked; `refusal` says why the file may not be used, empty when it may.
struct CheckedSource
{
    boost::filesystem::path real;
    std::string refusal;
};

CheckedSource checkSource(const boost::filesystem::path &source);

} // namespace orvalen::plugin::winapi
