#pragma once

#include "nmh_client/host_process.h"
#include "testing/child_process.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace orvalen::plugin::testing {

/// How long a test waits at most for a host to answer or to end: a safety net only, every wait
/// ends as soon as its effect is seen.
inline constexpr std::chrono::seconds hostDeadline{120};

/// A copy of the built program folder (the program, its modules, the libraries beside them and
/// the shipped files) in a temporary folder, so that a test may let the host rewrite its
/// shipped files. Removed with the object.
class HostTree final
{
public:
    HostTree();
    /// The copy in a fresh folder inside `parent`, which must exist.
    explicit HostTree(const boost::filesystem::path &parent);
    ~HostTree();

    HostTree(const HostTree &) = delete;
    HostTree &operator=(const HostTree &) = delete;

    const boost::filesystem::path &folder() const { return folder_; }

    /// The copied `plugin`.
    boost::filesystem::path program() const;

    /// Copies the build's shared libraries beside the program again, as an installation lays
    /// them out, and gives the environment variable that makes the loader take them from there
    /// too: a host run as another user, who may not enter the build tree, loads nothing from
    /// it.
    std::pair<std::string, std::string> copyLibraries() const;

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

/// The variables that name a display or a platform. A host started without any of them has
/// nobody to answer it: it takes the offscreen platform itself and cancels its dialogs at
/// once. The test programs name the offscreen platform for their own widgets, which would
/// make a host they start wait for a person.
const std::vector<std::string> &displayVariables();

/// `runProgram` without `displayVariables` in the program's environment: for the host, or a
/// shell that starts it, when nobody answers it.
ChildResult runHeadless(const std::string &program,
                        const std::vector<std::string> &arguments,
                        const std::string &input = {});

/// The options of a host process that nobody answers: without `displayVariables`.
client::HostProcess::Options headlessHost(const std::string &program,
                                          std::vector<std::string> arguments);

} // namespace orvalen::plugin::testing
