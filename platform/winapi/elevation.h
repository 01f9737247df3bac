#pragma once

#include <string>
#include <vector>

namespace orvalen::plugin::winapi {

/// Whether the process runs as an administrator: effective uid 0.
bool isAdministrator();

/// Why a script may not run: empty when `path` is a regular file (no symbolic link) owned by
/// root and writable by nobody else; else a short reason.
std::string scriptRefusal(const std::string &path);

/// Runs the script with an argument list (no shell) and waits for it to end, however long
/// it takes; it is never killed. With `elevate`, through pkexec when it is installed, else
/// "not supported" is logged to standard error and nothing runs. A script that
/// `scriptRefusal` refuses does not run. True when the script ran and exited with 0.
bool runInstallerScript(const std::string &path, bool elevate);

} // namespace orvalen::plugin::winapi
