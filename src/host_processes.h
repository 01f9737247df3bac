#pragma once

#include <chrono>
#include <cstdint>
#include <set>

namespace orvalen::plugin {

/// How long the other host processes get to end by themselves before they are killed.
constexpr std::chrono::milliseconds kExitGracePeriod{3000};

/// The ids of the running host processes of the current user: every process that runs the
/// same executable file as this one (the file itself, not its name), this one included.
/// Throws std::system_error when the process list cannot be read.
std::set<std::int64_t> hostProcessIds();

/// Ends every host process of the current user: the others get SIGTERM and, when still
/// running after `grace`, SIGKILL; then this process sends itself SIGTERM, which the host
/// handles as a normal shut-down (`TerminationHandler`). Blocks for at most about `grace`.
void endAllHostProcesses(std::chrono::milliseconds grace = kExitGracePeriod);

} // namespace orvalen::plugin
