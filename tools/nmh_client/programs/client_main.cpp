#include "client_command.h"

#include <climits>
#include <csignal>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

/// "plugin" in the folder of this program.
std::string hostBesideThisProgram()
{
    char path[PATH_MAX] = {};
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        return "plugin";
    }
    std::string self(path, static_cast<std::size_t>(size));
    const auto slash = self.rfind('/');
    return self.substr(0, slash + 1) + "plugin";
}

} // namespace

int main(int argc, char **argv)
{
    std::locale::global(std::locale("C.UTF-8"));
    // A host that goes away must give a write error, not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    orvalen::plugin::client::ClientCommand command(std::cout, std::cerr);
    return command.run(arguments, hostBesideThisProgram());
}
