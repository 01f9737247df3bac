#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace orvalen::plugin::testing {

/// A copy of the built program folder (the program, its modules and shipped files) in a
/// temporary folder, so that a test may let the host rewrite its shipped files. Removed with
/// the object.
class HostTree final
{
public:
    HostTree();
    ~HostTree();

    HostTree(const HostTree &) = delete;
    HostTree &operator=(const HostTree &) = delete;

    const boost::filesystem::path &folder() const { return folder_; }

    /// The copied `plugin`.
    boost::filesystem::path program() const;

private:
    boost::filesystem::path folder_;
};

/// The frame bodies of a captured standard output; a cut last frame is reported as the
/// remaining bytes with `cut` set.
struct Frames
{
    std::vector<std::string> bodies;
    std::string rest;
};

Frames splitFrames(const std::string &output);

/// A 4-byte little-endian length and the body.
std::string frame(const std::string &body);

} // namespace orvalen::plugin::testing
