#include "winapi/elevation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/stat.h>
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

} // namespace

bool isAdministrator()
{
    return ::geteuid() == 0;
}

std::string scriptRefusal(const std::string &path)
{
    struct stat status
    {};

    if (::lstat(path.c_str(), &status) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (status.st_uid != 0) {
        return "not owned by root";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    return {};
}

bool runInstallerScript(const std::string &path, bool elevate)
{
    const std::string refusal = scriptRefusal(path);
    if (!refusal.empty()) {
        std::fprintf(stderr, "installer %s refused: %s\n", path.c_str(), refusal.c_str());
        return false;
    }
    std::string program = path;
    std::string script = path;
    std::vector<char *> arguments;
    std::string pkexec;
    if (elevate) {
        pkexec = pkexecPath();
        if (pkexec.empty()) {
            std::fprintf(stderr, "installer %s: elevation not supported\n", path.c_str());
            return false;
        }
        program = pkexec;
        arguments.push_back(pkexec.data());
    }
    arguments.push_back(script.data());
    arguments.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) {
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
