#include "winapi/elevation.h"

#include "winapi/installer_script.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvalen::plugin::winapi {

namespace {

/// The pkexec program, when installed in one of the system's program folders.
std::string pkexecPath()
{
    for (const char *candidate : {"/usr/bin/pkexec", "/bin/pkexec"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

/// The child's descriptors and working folder: standard input from /dev/null, standard
/// output and error as the host's, nothing else, in `folder`.
class ChildActions final
{
public:
    explicit ChildActions(const std::string &folder)
    {
        initialised = ::posix_spawn_file_actions_init(&actions) == 0;
        ready = initialised
                && ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
                && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0
                && ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0;
    }

    ~ChildActions()
    {
        if (initialised) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }

    ChildActions(const ChildActions &) = delete;
    ChildActions &operator=(const ChildActions &) = delete;

    const posix_spawn_file_actions_t *get() const { return ready ? &actions : nullptr; }

private:
    posix_spawn_file_actions_t actions{};
    bool initialised = false;
    bool ready = false;
};

} // namespace

bool isAdministrator()
{
    return ::geteuid() == 0;
}

std::string scriptRefusal(const std::string &path)
{
    return InstallerScript(path).refusal();
}

bool runInstallerScript(const std::string &path, bool elevate)
{
    return runInstallerScriptWith(path, elevate, InstallerSeams{});
}

bool runInstallerScriptWith(const std::string &path, bool elevate, const InstallerSeams &seams)
{
    const InstallerScript script(path, seams.owner);
    if (!script.refusal().empty()) {
        std::fprintf(stderr, "installer %s refused: %s\n", path.c_str(), script.refusal().c_str());
        return false;
    }
    if (seams.checked) {
        seams.checked();
    }
    // The script runs by the real path that was checked, in its own folder, so it finds the
    // files beside it and the person asked to authorise it sees that path. Every folder on the
    // way and the file are root's and writable by nobody else, so only root may change what
    // the path names between the check and the start.
    std::string scriptPath = script.path();
    std::string program = scriptPath;
    std::vector<char *> arguments;
    std::string elevator;
    if (elevate) {
        elevator = seams.elevator.empty() ? pkexecPath() : seams.elevator;
        if (elevator.empty()) {
            std::fprintf(stderr, "installer %s: elevation not supported\n", path.c_str());
            return false;
        }
        program = elevator;
        arguments.push_back(elevator.data());
    }
    arguments.push_back(scriptPath.data());
    arguments.push_back(nullptr);
    const ChildActions actions(script.folder());
    if (!actions.get()) {
        return false;
    }
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), actions.get(), nullptr, arguments.data(), environ)
        != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace orvalen::plugin::winapi
