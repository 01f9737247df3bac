/*
 * Checks the rules that pick the program's data, modules, style and temporary folders. The first
 * tests feed made-up paths, line values and flags to the rules and compare the results as text, so
 * a "./" or ".." in an answer is part of what is expected. The later tests create real folders
 * under HOME or /tmp, because there the owner, the mode and the kind of entry decide whether a
 * folder is accepted or a fallback is taken. The last one works in a child process, since it may
 * have to give up root.
 */
#include "shared/path_rules.h"

#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

// One program path with the answers expected for it; name is the data folder's name as returned,
// including a leading "./".
struct InstallCase
{
    const char *program;
    const char *name;
    bool perUser;
    const char *dataDir;
};

// The two roots handed to the rules: per-user rows end beside the program's folder, the others
// under the common root.
const char *const kUserData = "/home/u/.local/share";
const char *const kCommonData = "/var/common";

fs::path home()
{
    return fs::path(std::getenv("HOME"));
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits. When lstat fails the zeroed structure gives 0,
// which no expected mode here equals.
mode_t modeOf(const fs::path &path)
{
    struct stat info
    {};

    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

} // namespace

TEST(PathRules, DataFolderDecisionTable)
{
    // For example, "/opt/app/plugin.exe" lies outside the user's data but is still per-user: its
    // name is that of its folder, "app", and its data folder is "/opt/app/../app". With a capital
    // letter, "/opt/app/Plugin" is an ordinary program and goes to "/var/common/app".
    const std::vector<InstallCase> cases{
        // "plugin" makes a per-user installation wherever it lies; the name is the folder's.
        {"/home/u/.local/share/P/plugin", "P", true, "/home/u/.local/share/P/../P"},
        {"/opt/app/plugin.exe", "app", true, "/opt/app/../app"},
        {"/opt/app/Plugin", "app", false, "/var/common/app"},
        // The edition prefixes are case-sensitive and need the whole prefix.
        {"/opt/x/orvalen_plugin", "./OrvalenPluginData", false, "/var/common/./OrvalenPluginData"},
        {"/opt/x/civora", "./CivoraPluginData", false, "/var/common/./CivoraPluginData"},
        {"/opt/x/Orvalen.exe", "x", false, "/var/common/x"},
        {"/opt/x/orvale", "x", false, "/var/common/x"},
        {"/opt/x/civ", "x", false, "/var/common/x"},
        // Inside the user's application data: per-user, beside the program folder.
        {"/home/u/.local/share/a/b/civora_host",
         "./CivoraPluginData",
         true,
         "/home/u/.local/share/a/b/.././CivoraPluginData"},
        {"/home/u/.local/share/orvalen",
         "./OrvalenPluginData",
         true,
         "/home/u/.local/share/.././OrvalenPluginData"},
        // A text prefix that is no element prefix is outside.
        {"/home/u/.local/shared/app/host", "app", false, "/var/common/app"},
        {"/home/U/.local/share/app/host", "app", false, "/var/common/app"},
    };
    for (const InstallCase &c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(path_rules::dataDirName(c.program).string(), c.name);
        EXPECT_EQ(path_rules::isPerUserInstall(c.program, kUserData), c.perUser);
        EXPECT_EQ(path_rules::dataDir(c.program, kUserData, kCommonData).string(), c.dataDir);
        // The user's own folder of the edition, whatever the program is named.
        const bool civora = fs::path(c.program).filename().string().rfind("civora", 0) == 0;
        // "/opt/x/civ" lacks the full prefix and therefore expects "orvalen-plugin", as does every
        // other name that does not start with "civora".
        EXPECT_EQ(path_rules::fallbackDataDir(c.program, kUserData).string(),
                  (fs::path(kUserData) / (civora ? "civora-plugin" : "orvalen-plugin")).string());
    }
}

TEST(PathRules, InsideComparesWholeElements)
{
    struct Case
    {
        const char *inner;
        const char *outer;
        bool inside;
    };

    // A folder counts as inside itself, with or without a trailing separator. "/a/bc" starts with
    // the text "/a/b", but its second element is "bc", so it is outside. Nothing is inside an
    // empty path, and a "." element is not collapsed before comparing.
    const std::vector<Case> cases{
        {"/a/b/c", "/a/b", true},
        {"/a/b", "/a/b", true},
        {"/a/b/", "/a/b", true},
        {"/a/b/c", "/a/b/", true},
        {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},
        {"/A/b/c", "/a/b", false},
        {"a/b", "/a", false},
        {"/a/b", "", false},
        {"/a/./b", "/a/b", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(path_rules::isInside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
    }
}

TEST(PathRules, ModulesFolderOnlyWhenItExists)
{
    // Whether the folder exists is passed in as the flag, so this needs nothing on disk; without
    // it the program's own folder is the answer.
    EXPECT_EQ(path_rules::modulesDir("/opt/app", true).string(), "/opt/app/./modules");
    EXPECT_EQ(path_rules::modulesDir("/opt/app", false).string(), "/opt/app");
}

TEST(PathRules, StyleRefreshTable)
{
    using boost::none;
    using Line = boost::optional<std::string>;

    struct Case
    {
        // none stands for a file that gave no line at all, while an empty string is a line that
        // was read and is empty. The two differ: an empty user line is replaced by a shipped
        // style, but a missing shipped line blocks the refresh.
        Line shipped;
        Line user;
        bool refresh;
    };

    const std::vector<Case> cases{
        {Line("/* id 1 */"), none, true},
        {Line("/* id 1 */"), Line("/* id 1 */"), false},
        {Line("/* id 2 */"), Line("/* id 1 */"), true},
        {Line(""), Line(""), false},
        {Line("/* id 1 */"), Line(""), true},
        // The shipped file cannot be read: the user's copy is never touched.
        {none, Line("/* id 1 */"), false},
        {none, none, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(path_rules::styleNeedsRefresh(c.shipped, c.user), c.refresh)
            << c.shipped.value_or("<none>") << " / " << c.user.value_or("<none>");
    }
}

TEST(PathRules, TemporaryFolderLocation)
{
    EXPECT_EQ(path_rules::tempDirLocation("/c", "/home/u").string(), "/c/orvalen-plugin/tmp");
    // An empty or relative cache home gives way to ".cache" in the home folder.
    EXPECT_EQ(path_rules::tempDirLocation("", "/home/u").string(),
              "/home/u/.cache/orvalen-plugin/tmp");
    EXPECT_EQ(path_rules::tempDirLocation("cache", "/home/u").string(),
              "/home/u/.cache/orvalen-plugin/tmp");
    // With a relative home as well there is no absolute place left, and the answer is an empty
    // path.
    EXPECT_EQ(path_rules::tempDirLocation("", "home").string(), "");
}

TEST(PathRules, PrivateFolderIsOwnedClosedAndNoLink)
{
    const fs::path base = home() / "private";
    fs::create_directories(base);
    const fs::path closed = base / "closed";
    const fs::path open = base / "open";
    const fs::path link = base / "link";
    const fs::path file = base / "file";
    ::mkdir(closed.c_str(), 0700);
    ::mkdir(open.c_str(), 0700);
    ::chmod(open.c_str(), 0755);
    // The link leads to the folder that passes the check, so a refusal can come only from its
    // being a link.
    fs::create_directory_symlink(closed, link);
    std::ofstream(file.string()) << "x";
    EXPECT_TRUE(path_rules::isPrivateFolder(closed, ::geteuid()));
    // Same folder, another user id: the mode alone is not enough.
    EXPECT_FALSE(path_rules::isPrivateFolder(closed, ::geteuid() + 1));
    EXPECT_FALSE(path_rules::isPrivateFolder(open, ::geteuid()));
    EXPECT_FALSE(path_rules::isPrivateFolder(link, ::geteuid()));
    EXPECT_FALSE(path_rules::isPrivateFolder(file, ::geteuid()));
    EXPECT_FALSE(path_rules::isPrivateFolder(base / "missing", ::geteuid()));
}

TEST(PathRules, DataFolderIsCreatedPrivateOrFallsBack)
{
    const fs::path base = home() / "choose";
    fs::create_directories(base);
    // A regular file in the place of a parent folder makes creation fail even for root, whom
    // permission bits would not stop.
    const fs::path blocker = base / "a-file";
    std::ofstream(blocker.string()) << "x";

    const fs::path computed = base / "x" / "y" / "./Data";
    EXPECT_EQ(path_rules::chooseDataDir(computed, base / "fallback"), computed);
    EXPECT_EQ(modeOf(computed), 0700u);
    // The missing levels above the data folder must be closed to others too, not just the last
    // one.
    EXPECT_EQ(modeOf(base / "x"), 0700u);

    const fs::path fallback = base / "per-user" / "Data";
    EXPECT_EQ(path_rules::chooseDataDir(blocker / "Data", fallback), fallback);
    EXPECT_TRUE(fs::is_directory(fallback));
    EXPECT_EQ(modeOf(fallback), 0700u);

    // When neither place can be created the result is an empty path, which a caller has to tell
    // apart from a folder.
    EXPECT_TRUE(path_rules::chooseDataDir(blocker / "one", blocker / "two").empty());
}

// A data folder that others could fill, or a link to one, is not used: the fallback is.
TEST(PathRules, DataFolderOthersCouldFillFallsBack)
{
    const fs::path base = home() / "unsafe-data";
    fs::create_directories(base / "open");
    ::chmod((base / "open").c_str(), 0777);
    fs::create_directories(base / "group");
    ::chmod((base / "group").c_str(), 0770);
    fs::create_directories(base / "target");
    ::chmod((base / "target").c_str(), 0700);
    fs::create_symlink(base / "target", base / "link");
    const fs::path fallback = base / "fallback";
    for (const char *name : {"open", "group", "link"}) {
        EXPECT_EQ(path_rules::chooseDataDir(base / name, fallback), fallback) << name;
    }
    // The link's target is accepted under its own name, which shows that "link" was refused for
    // being a link.
    EXPECT_EQ(path_rules::chooseDataDir(base / "target", fallback), base / "target");
    // The fallback has to pass the same check: a group-writable one is refused and no folder is
    // left to return.
    EXPECT_TRUE(path_rules::chooseDataDir(base / "open", base / "group").empty());
}

// A folder that exists but belongs to someone else (a system-wide installation) is not used.
// As root the check runs as an unprivileged user, for whom the folder is read-only.
TEST(PathRules, ReadOnlyDataFolderFallsBack)
{
    // Placed in /tmp because the home folder of the account running the tests may be closed to
    // user 65534.
    const fs::path base = fs::path("/tmp") / fs::unique_path("plugin-ro-%%%%%%%%");
    fs::create_directories(base / "installed" / "Data");
    fs::create_directories(base / "user");
    ::chmod(base.c_str(), 0755);
    ::chmod((base / "installed").c_str(), 0755);
    ::chmod((base / "installed" / "Data").c_str(), 0555);
    ::chmod((base / "user").c_str(), 0777);
    const bool root = ::geteuid() == 0;
    // Giving up root cannot be undone in this process, hence the child. Exit code 3 means the user
    // switch failed, 4 that the wrong folder was chosen.
    const auto result = orvalen::plugin::testing::runInChild([&] {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 3;
        }
        const fs::path chosen =
            path_rules::chooseDataDir(base / "installed" / "Data", base / "user" / "Data");
        return chosen == base / "user" / "Data" ? 0 : 4;
    });
    fs::remove_all(base);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}
