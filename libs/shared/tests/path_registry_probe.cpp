// A small program that reports what the path registry answers in a process of its own. The
// tests copy it into a folder of their choosing and run it there, so that its program location
// is that folder. Each argument is a member name (printed as "<name>: <value>", or
// "<name>! <error text>" when the member raises), "mkdir:<path>", "remove:<path>", or
// "uid:<number>", which makes the process run as that user from then on.
#include "shared/path_registry.h"

#include <boost/filesystem/operations.hpp>

#include <functional>
#include <iostream>
#include <locale>
#include <map>
#include <string>

#include <grp.h>
#include <unistd.h>

using orvalen::plugin::PathRegistry;

namespace {

using Member = std::function<std::string()>;

template <class F>
Member path(F member)
{
    return [member] { return member().string(); };
}

const std::map<std::string, Member> &members()
{
    static const std::map<std::string, Member> table{
        {"programLocation", path(&PathRegistry::programLocation)},
        {"thisDir", path(&PathRegistry::thisDir)},
        {"dataDirName", path(&PathRegistry::dataDirName)},
        {"isPerUserInstall",
         [] { return std::string(PathRegistry::isPerUserInstall() ? "true" : "false"); }},
        {"dataDir", path(&PathRegistry::dataDir)},
        {"modulesDir", path(&PathRegistry::modulesDir)},
        {"userConfigFile", path(&PathRegistry::userConfigFile)},
        {"currentConfigFile", path(&PathRegistry::currentConfigFile)},
        {"currentStyleFile", path(&PathRegistry::currentStyleFile)},
        {"cacheFile", path(&PathRegistry::cacheFile)},
        {"csrDatabaseFile", path(&PathRegistry::csrDatabaseFile)},
        {"logDir", path(&PathRegistry::logDir)},
        {"dumpDir", path(&PathRegistry::dumpDir)},
        {"tempDir", path(&PathRegistry::tempDir)},
        {"system32Dir", path(&PathRegistry::system32Dir)},
        {"advapi32Library", path(&PathRegistry::advapi32Library)},
    };
    return table;
}

} // namespace

int main(int argc, char **argv)
{
    std::locale::global(std::locale("C.UTF-8"));
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("mkdir:", 0) == 0) {
            boost::filesystem::create_directories(argument.substr(6));
            continue;
        }
        if (argument.rfind("uid:", 0) == 0) {
            const auto id = static_cast<uid_t>(std::stoul(argument.substr(4)));
            if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
                std::cerr << "cannot switch to user " << id << '\n';
                return 3;
            }
            continue;
        }
        if (argument.rfind("remove:", 0) == 0) {
            boost::filesystem::remove_all(argument.substr(7));
            continue;
        }
        const auto member = members().find(argument);
        if (member == members().end()) {
            std::cerr << "unknown member " << argument << '\n';
            return 2;
        }
        try {
            const std::string value = member->second();
            std::cout << argument << ": " << value << '\n';
        } catch (const std::exception &error) {
            std::cout << argument << "! " << error.what() << '\n';
        }
    }
    return 0;
}
