// The path registry keeps its answers for the life of a process, so each case runs a copy of a
// small probe program placed where the case needs the program to be installed.
#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using Lines = std::vector<std::string>;

namespace {

std::string readFile(const fs::path &path)
{
    std::ifstream input(path.string(), std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

void writeFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
}

mode_t modeOf(const fs::path &path)
{
    struct stat info
    {};

    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// One installation of the probe: a fresh per-user data folder and a copy of the program.
class PathRegistryProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base_ = fs::path(std::getenv("HOME")) / fs::unique_path("case-%%%%%%%%");
        userData_ = base_ / "xdg";
        fs::create_directories(base_);
        const char *old = std::getenv("XDG_DATA_HOME");
        oldXdg_ = old ? old : "";
        ::setenv("XDG_DATA_HOME", userData_.c_str(), 1);
    }

    void TearDown() override
    {
        ::setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
        boost::system::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // Copies the probe (a copy, not a link: the program location must be the copy's).
    fs::path install(const fs::path &folder, const std::string &name)
    {
        fs::create_directories(folder);
        const fs::path program = folder / name;
        fs::copy_file(PATH_REGISTRY_PROBE, program, fs::copy_option::overwrite_if_exists);
        fs::permissions(program, fs::owner_all);
        return program;
    }

    static Lines run(const fs::path &program, const Lines &arguments)
    {
        const auto result = orvalen::plugin::testing::runProgram(program.string(), arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        Lines lines;
        std::istringstream output(result.output);
        for (std::string line; std::getline(output, line);) {
            // Log lines (Boost's default sink, "[time] ...") are not the probe's answers.
            if (line.rfind('[', 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    fs::path base_;
    fs::path userData_;
    std::string oldXdg_;
};

} // namespace

TEST_F(PathRegistryProcess, PerUserProgramKeepsItsDataInItsOwnFolder)
{
    const fs::path folder = userData_ / "Apps" / "P";
    const fs::path program = install(folder, "plugin");
    EXPECT_EQ(
        run(program, {"programLocation", "thisDir", "isPerUserInstall", "dataDirName", "dataDir"}),
        (Lines{"programLocation: " + program.string(),
               "thisDir: " + folder.string(),
               "isPerUserInstall: true",
               "dataDirName: P",
               "dataDir: " + (folder / ".." / "P").string()}));
}

TEST_F(PathRegistryProcess, EditionDataFolderIsCreatedOnFirstUse)
{
    const fs::path program = install(base_ / "opt" / "app", "orvalen_plugin");
    const fs::path data = userData_ / "./OrvalenPluginData";
    ASSERT_FALSE(fs::exists(data));
    EXPECT_EQ(run(program, {"isPerUserInstall", "dataDir", "logDir", "dumpDir", "cacheFile"}),
              (Lines{"isPerUserInstall: false",
                     "dataDir: " + data.string(),
                     "logDir: " + (data / "./logs").string(),
                     "dumpDir: " + (data / "./dumps").string(),
                     "cacheFile: " + (data / "./.cache").string()}));
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    EXPECT_TRUE(fs::is_directory(data / "dumps"));
    EXPECT_EQ(modeOf(data), 0700u);
}

TEST_F(PathRegistryProcess, ModulesFolderIsFixedAtTheFirstCall)
{
    const fs::path folder = base_ / "bin";
    const fs::path program = install(folder, "plugin");
    EXPECT_EQ(run(program, {"modulesDir", "mkdir:" + (folder / "modules").string(), "modulesDir"}),
              (Lines{"modulesDir: " + folder.string(), "modulesDir: " + folder.string()}));
    EXPECT_EQ(run(program, {"modulesDir"}),
              (Lines{"modulesDir: " + (folder / "./modules").string()}));
}

TEST_F(PathRegistryProcess, UserConfigurationWithNeitherFile)
{
    const fs::path program = install(base_ / "bin", "plugin");
    EXPECT_EQ(run(program, {"currentConfigFile", "currentConfigFile"}),
              (Lines{"currentConfigFile! Не удалось прочитать файл конфигурации",
                     "currentConfigFile! Не удалось прочитать файл конфигурации"}));
}

TEST_F(PathRegistryProcess, UserConfigurationIsAByteCopyOfTheShippedOne)
{
    const fs::path folder = base_ / "bin";
    const fs::path program = install(folder, "plugin");
    // Bytes the host would not write itself (blanks, CRLF, Cyrillic text): they are copied
    // as they are.
    const std::string shipped =
        "{ \"type\": \"core\", \"format\": {\"type\": \"core\", \"version\": \"1.3.12.0\", "
        "\"category\": \"orvalen.plugin\"},\r\n  \"description\": \"тест\" }\r\n";
    const fs::path user = folder / ".." / "bin" / "config.json.user";
    // A shipped file cut short (being rewritten) is not taken over: the shipped file is read
    // instead, and the user file is made by a later process.
    writeFile(folder / "config.json", shipped.substr(0, shipped.size() / 2));
    EXPECT_EQ(run(program, {"currentConfigFile"}),
              (Lines{"currentConfigFile: " + (folder / "config.json").string()}));
    EXPECT_FALSE(fs::exists(user));
    writeFile(folder / "config.json", shipped);
    EXPECT_EQ(run(program, {"currentConfigFile"}), (Lines{"currentConfigFile: " + user.string()}));
    EXPECT_EQ(readFile(user), shipped);
    EXPECT_EQ(modeOf(user), 0600u);

    // An existing user file is kept as it is.
    writeFile(user, "edited");
    EXPECT_EQ(run(program, {"currentConfigFile"}), (Lines{"currentConfigFile: " + user.string()}));
    EXPECT_EQ(readFile(user), "edited");
    // Nothing but the two files: the copy left no temporary file behind.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.user", "plugin"}));
}

TEST_F(PathRegistryProcess, StyleIsRefreshedOnlyForANewReadableShippedStyle)
{
    const fs::path folder = base_ / "bin";
    const fs::path program = install(folder, "plugin");
    const fs::path shipped = folder / "style.css";
    const fs::path user = folder / "style.css.user";
    const Lines answer{"currentStyleFile: " + (folder / ".." / "bin" / "style.css.user").string()};

    writeFile(shipped, "/* style 1 */\nQWidget {}\n");
    EXPECT_EQ(run(program, {"currentStyleFile"}), answer);
    EXPECT_EQ(readFile(user), "/* style 1 */\nQWidget {}\n");

    // Same first line: the user's later edits stay.
    writeFile(user, "/* style 1 */\nQWidget { color: red; }\n");
    EXPECT_EQ(run(program, {"currentStyleFile"}), answer);
    EXPECT_EQ(readFile(user), "/* style 1 */\nQWidget { color: red; }\n");

    // A new shipped style replaces the user's copy.
    writeFile(shipped, "/* style 2 */\nQLabel {}\n");
    EXPECT_EQ(run(program, {"currentStyleFile"}), answer);
    EXPECT_EQ(readFile(user), "/* style 2 */\nQLabel {}\n");

    // No readable shipped style: the user's copy is kept, not emptied.
    fs::remove(shipped);
    fs::create_directory(shipped);
    EXPECT_EQ(run(program, {"currentStyleFile"}), answer);
    EXPECT_EQ(readFile(user), "/* style 2 */\nQLabel {}\n");

    fs::remove(user);
    EXPECT_EQ(run(program, {"currentStyleFile"}),
              (Lines{"currentStyleFile! Не удалось прочитать файл стилей пользователя"}));
    EXPECT_FALSE(fs::exists(user));
}

TEST_F(PathRegistryProcess, ChecksFailOnceTheDataFolderIsGone)
{
    const fs::path program = install(base_ / "opt" / "app", "civora_plugin");
    const fs::path data = userData_ / "./CivoraPluginData";
    fs::create_directories(data);
    writeFile(data / "config.json.user", "{}");
    EXPECT_EQ(run(program,
                  {"dataDir",
                   "currentConfigFile",
                   "logDir",
                   "remove:" + data.string(),
                   "dataDir",
                   "currentConfigFile",
                   "logDir",
                   "userConfigFile"}),
              (Lines{"dataDir: " + data.string(),
                     "currentConfigFile: " + (data / "config.json.user").string(),
                     "logDir: " + (data / "./logs").string(),
                     "dataDir! Не удалось получить путь к dataDir",
                     "currentConfigFile! Не удалось прочитать файл конфигурации пользователя",
                     "logDir! Не удалось получить путь к logDir",
                     "userConfigFile: " + (data / "config.json.user").string()}));
}

TEST_F(PathRegistryProcess, TemporaryFolderIsPrivateKeptAndChecked)
{
    const fs::path program = install(base_ / "bin", "plugin");
    const std::string home = std::getenv("HOME");
    const std::string cacheHome = std::getenv("XDG_CACHE_HOME");
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    // A runtime folder is never used, whatever it is.
    ::setenv("XDG_RUNTIME_DIR", (base_ / "run").c_str(), 1);

    // In the cache home, made with mode 0700 on every missing level; a relative cache home
    // is ignored for the home's ".cache".
    const fs::path cache = base_ / "cache";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const fs::path own = cache / "orvalen-plugin" / "tmp";
    EXPECT_EQ(run(program, {"tempDir"}), (Lines{"tempDir: " + own.string()}));
    EXPECT_EQ(modeOf(own), 0700u);
    EXPECT_EQ(modeOf(own.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(base_ / "run"));
    const fs::path inHome = fs::path(home) / ".cache" / "orvalen-plugin" / "tmp";
    for (const bool relative : {false, true}) {
        if (relative) {
            ::setenv("XDG_CACHE_HOME", "cache", 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
        EXPECT_EQ(run(program, {"tempDir"}), (Lines{"tempDir: " + inHome.string()})) << relative;
    }

    // A folder that others may enter is refused; so is a symbolic link to a private one.
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::chmod(own.c_str(), 0750);
    const fs::path otherCache = base_ / "other-cache";
    fs::create_directories(otherCache / "orvalen-plugin");
    fs::create_directory_symlink(own, otherCache / "orvalen-plugin" / "tmp");
    for (const fs::path &refused : {cache, otherCache}) {
        ::setenv("XDG_CACHE_HOME", refused.c_str(), 1);
        const Lines lines = run(program, {"tempDir"});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("tempDir! ", 0), 0u) << lines[0];
    }
    ::chmod(own.c_str(), 0700);

    // The folder is found once; when it disappears later the check fails.
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    EXPECT_EQ(run(program, {"tempDir", "remove:" + own.string(), "tempDir"}),
              (Lines{"tempDir: " + own.string(), "tempDir! Не удалось получить путь к tempDir"}));
    ::setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TEST_F(PathRegistryProcess, SystemFolderNamesTheCryptoApiStandIn)
{
    const fs::path program = install(base_ / "bin", "plugin");
    const fs::path root = userData_ / "orvalen-wincrypt";
    EXPECT_EQ(run(program, {"advapi32Library"}),
              (Lines{"advapi32Library: " + (root / "providers.ini").string()}));
}

// A per-user program in a folder this user cannot write (installed by another account) keeps
// its data in the user's own data folder of the edition instead.
TEST_F(PathRegistryProcess, UnwritableProgramFolderFallsBackToTheUserDataFolder)
{
    const fs::path shared = fs::path("/tmp") / fs::unique_path("plugin-install-%%%%%%%%");
    const fs::path folder = shared / "opt" / "app";
    const fs::path program = install(folder, "plugin");
    const fs::path userData = shared / "user-data";
    fs::create_directories(userData);
    for (const fs::path &p : {shared, shared / "opt", folder}) {
        ::chmod(p.c_str(), 0755);
    }
    fs::permissions(
        program, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    Lines arguments{"dataDir"};
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(userData.c_str(), 65534, 65534), 0);
        arguments.insert(arguments.begin(), "uid:65534");
    } else {
        ::chmod(folder.c_str(), 0555);
    }
    ::setenv("XDG_DATA_HOME", userData.c_str(), 1);
    const Lines lines = run(program, arguments);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(lines, (Lines{"dataDir: " + (userData / "orvalen-plugin").string()}));
    EXPECT_EQ(modeOf(userData / "orvalen-plugin"), 0700u);
    fs::remove_all(shared);
}
