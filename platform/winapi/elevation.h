#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace orvalen::plugin::winapi {

/// Whether the process runs as an administrator: effective uid 0.
bool isAdministrator();

/// Why a script may not run: empty when `path` is a regular file (no symbolic link) owned by
/// root and writable by nobody else, in folders owned by root that nobody else may write;
/// else a short reason.
std::string scriptRefusal(const std::string &path);

/// Runs the script with an argument list (no shell) and waits for it to end, however long
/// it takes; it is never killed. With `elevate`, through pkexec when it is installed, else
/// "not supported" is logged to standard error and nothing runs. A script that
/// `scriptRefusal` refuses does not run. It runs by its real path (no links), the path that
/// was checked, with its folder as the working folder, standard input from /dev/null (the
/// host's standard input carries the browser's frames) and no descriptor above standard
/// error. An elevation program may set a working folder of its own (pkexec changes to the
/// target user's home); the script still finds its folder through `$0`. True when the script
/// ran and exited with 0.
bool runInstallerScript(const std::string &path, bool elevate);

/// What `runInstallerScriptWith` takes from the system, replaceable by tests.
struct InstallerSeams
{
    /// Who must own the script; its folders may belong to root or to this user.
    uid_t owner = 0;
    /// The program that runs the script elevated, given the script's path as its argument;
    /// empty for pkexec.
    std::string elevator;
    /// Called after the script was opened and checked, before it is started.
    std::function<void()> checked;
};

/// `runInstallerScript` over `seams`.
bool runInstallerScriptWith(const std::string &path, bool elevate, const InstallerSeams &seams);

} // namespace orvalen::plugin::winapi
