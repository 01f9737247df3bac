// `plugin --config ''` run by a plain user through the real program: on a program folder that
// user may not write (one root installed) and on one the user owns, the user's configuration
// and style are reset whole and the option ends with 0.
#include "host_tree.h"
#include "nmh_client/host_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

constexpr uid_t kPlainUser = 65534;

std::string readFile(const fs::path &file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path &file, const std::string &text)
{
    std::ofstream(file.string(), std::ios::binary) << text;
}

/// Gives `path` and everything in it to `user`.
void giveTo(const fs::path &path, uid_t user)
{
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto &entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
        }
    }
}

/// The exit code and standard error of `plugin --config ''` of `tree`, run as the plain user
/// (uid 65534 when this test runs as root, else this user) with `home` as its home.
struct Outcome
{
    int code = -1;
    std::string errors;
};

Outcome resetAsPlainUser(const host::HostTree &tree,
                         const fs::path &home,
                         const std::pair<std::string, std::string> &libraries)
{
    const bool root = ::geteuid() == 0;
    std::vector<std::string> arguments{tree.program().string(), "--config", ""};
    std::string program = arguments.front();
    arguments.erase(arguments.begin());
    if (root) {
        arguments.insert(arguments.begin(),
                         {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    client::HostProcess::Options options = host::headlessHost(program, arguments);
    options.environment = {{"HOME", home.string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           libraries};
    client::HostProcess process(options);
    process.closeInput();
    const auto status = process.wait(host::hostDeadline);
    return {status.timedOut ? -1 : status.shellCode(), process.stderrText()};
}

} // namespace

TEST(ConfigReset, APlainUsersFilesAreResetWholeWhateverTheProgramFolder)
{
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? kPlainUser : ::geteuid();
    const fs::path shippedConfig = fs::path(PLUGIN_BIN_DIR) / "config.json";
    const fs::path shippedStyle = fs::path(PLUGIN_BIN_DIR) / "style.css";

    for (const bool ownsProgram : {false, true}) {
        SCOPED_TRACE(ownsProgram ? "a program folder the user owns"
                                 : "a program folder the user may not write");
        // Both in a folder that the plain user may enter, whatever the checkout's place.
        const host::HostTree tree(fs::path("/tmp"));
        const fs::path home = fs::path("/tmp") / fs::unique_path("plain-user-%%%%-%%%%");
        for (const char *folder : {"data", "cache", "config"}) {
            fs::create_directories(home / folder);
        }
        // Where the user's files lie: beside a program the user owns, else in the user's own
        // data folder of the edition.
        const fs::path data = ownsProgram ? tree.folder() : home / "data" / "orvalen-plugin";
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        writeFile(data / "config.json.user", "{\"format\": {\"version\": \"0.0.1\"}}");
        writeFile(data / "style.css.user", "/* the user's own */");
        // A shipped file the option would rewrite when it may.
        writeFile(tree.folder() / "config.json", readFile(shippedConfig) + "\n\n");
        const auto libraries = tree.copyLibraries();
        giveTo(home, user);
        ::chmod(home.c_str(), 0700);
        ::chmod(tree.folder().c_str(), 0755);
        ::chmod((tree.folder() / "modules").c_str(), 0755);
        if (ownsProgram) {
            giveTo(tree.folder(), user);
            ::chmod(tree.folder().c_str(), 0700);
        } else if (!root) {
            // Not root: a folder of this user's that it may not write stands for root's.
            ::chmod(tree.folder().c_str(), 0555);
        }

        const Outcome outcome = resetAsPlainUser(tree, home, libraries);
        ::chmod(tree.folder().c_str(), 0755);
        EXPECT_EQ(outcome.code, 0) << outcome.errors;
        EXPECT_EQ(readFile(data / "config.json.user"), readFile(shippedConfig)) << outcome.errors;
        EXPECT_EQ(readFile(data / "style.css.user"), readFile(shippedStyle));
        const std::string skipped = "skip reset of the shipped config file \""
                                    + (tree.folder() / "config.json").string()
                                    + "\": the program folder \"" + tree.folder().string()
                                    + "\" is not writable by this user (Permission denied)";
        if (ownsProgram) {
            EXPECT_EQ(readFile(tree.folder() / "config.json"), readFile(shippedConfig));
            EXPECT_EQ(outcome.errors.find("skip reset"), std::string::npos) << outcome.errors;
        } else {
            EXPECT_EQ(readFile(tree.folder() / "config.json"), readFile(shippedConfig) + "\n\n");
            EXPECT_NE(outcome.errors.find(skipped), std::string::npos) << outcome.errors;
            EXPECT_NE(outcome.errors.find("skip reset of the shipped style file"),
                      std::string::npos);
        }
        if (root) {
            giveTo(tree.folder(), 0);
        }
        fs::remove_all(home);
    }
}
