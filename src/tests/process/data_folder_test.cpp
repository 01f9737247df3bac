// The data folder through the real program: one that breaks the private-folder rule gives way
// to the user's own folder of the edition, and the host still starts and answers.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

// lstat reads the entry itself, so a symbolic link reports its own mode and not its target's. The
// mask drops the file type bits: a directory's 040700 comes out as 0700. If lstat fails, the
// zeroed `info` gives 0, which the comparison with 0700 rejects.
mode_t modeOf(const fs::path &path)
{
    struct stat info
    {};

    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Each test gets its own program tree with a user data folder inside it, so removing the tree
// removes both. The user data folder starts private, and a test then breaks the rule on one folder
// or more before it starts the host.
class DataFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        userData = tree.folder() / "xdg";
        fs::create_directories(userData);
        ::chmod(userData.c_str(), 0700);
        // Only the path is set here. The folder is left absent, so finding it later shows that the
        // host made it.
        fallback = userData / "orvalen-plugin";
    }

    // Runs before the fixture's members are destroyed, so the tree has its owner-only mode back,
    // after a test that opened it to 0777, when its destructor deletes it.
    void TearDown() override { ::chmod(tree.folder().c_str(), 0700); }

    /// The host copied as `name` beside the tree's own program and its modules.
    fs::path programNamed(const std::string &name)
    {
        const fs::path program = tree.folder() / name;
        // A second call with the same name returns the copy already made, because copy_file fails
        // on an existing target.
        if (!fs::exists(program)) {
            fs::copy_file(tree.program(), program);
        }
        return program;
    }

    client::HostProcess::Options options(const fs::path &program)
    {
        auto result = host::headlessHost(program.string(), {"chrome-extension://x/"});
        // Sends the host's user data lookup to the test's folder. The display variables that
        // `headlessHost` removes stay removed, since they are kept in a separate field.
        result.environment = {{"XDG_DATA_HOME", userData.string()}};
        return result;
    }

    /// Starts the host, checks that it answers an echo, and ends it.
    void expectAnswers(const fs::path &program)
    {
        client::HostProcess process(options(program));
        // The host sends three frames by itself before any request, and they must be read first or
        // one of them would be taken for the echo's reply. A failed ASSERT leaves only this
        // helper, so the calling test goes on to its own checks.
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(process.readMessage(host::hostDeadline)) << process.stderrText();
        }
        process.send(client::makeRequest("system", "echo", "data", "still answered"));
        const auto reply = process.readReply(host::hostDeadline);
        ASSERT_TRUE(reply) << process.stderrText();
        EXPECT_EQ(reply->message.code, "0") << reply->message.error;
        EXPECT_EQ(reply->message.method.result, "still answered");
        // End of input is what tells the host to finish, and it must then exit with 0. The log and
        // the folder are examined after the wait, when the host has written all it will write.
        process.closeInput();
        const auto status = process.wait(host::hostDeadline);
        EXPECT_EQ(status.shellCode(), 0) << process.stderrText();
        EXPECT_NE(process.stderrText().find("paths: the data folder is " + fallback.string()),
                  std::string::npos)
            << process.stderrText();
        EXPECT_TRUE(fs::is_directory(fallback));
        EXPECT_EQ(modeOf(fallback), 0700u);
        EXPECT_TRUE(fs::exists(fallback / "config.json.user"));
        EXPECT_TRUE(fs::is_directory(fallback / "logs"));
    }

    host::HostTree tree;
    fs::path userData;
    fs::path fallback;
};

} // namespace

TEST_F(DataFolder, AnEditionDataFolderThatBreaksTheRuleGivesWayToTheUsersOwn)
{
    const fs::path program = programNamed("orvalen_plugin");
    const fs::path data = userData / "OrvalenPluginData";
    const fs::path elsewhere = tree.folder() / "elsewhere";

    struct Case
    {
        // `make` lays out one bad folder at `data`, and `needsRoot` marks a layout that an
        // ordinary user cannot create.
        const char *name;
        std::function<void()> make;
        bool needsRoot;
    };

    // Each layout breaks the rule in one way only: the link's target is itself private with mode
    // 0700, and the other user's folder has mode 0700 too.
    const std::vector<Case> cases = {
        {"a symbolic link",
         [&] {
             fs::create_directories(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, data);
         },
         false},
        {"mode 0775",
         [&] {
             // The mode given at creation passes through the umask, so the chmod that follows sets
             // it exactly. With umask 022 the folder would otherwise be 0755, with no group write
             // bit to refuse.
             fs::create_directory(data);
             ::chmod(data.c_str(), 0775);
         },
         false},
        {"another user's",
         [&] {
             fs::create_directory(data);
             ::chmod(data.c_str(), 0700);
             ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        // The fallback of the previous case must go, or its files would satisfy the checks without
        // the host having made them. `remove` then takes away a link at `data` without touching
        // `elsewhere`.
        fs::remove_all(fallback);
        fs::remove(data);
        fs::remove_all(data);
        c.make();
        expectAnswers(program);
        // The refused folder is left as it was.
        EXPECT_FALSE(fs::exists(data / "config.json.user"));
        // In the symbolic link case this shows that the host did not write through the link into
        // its target.
        EXPECT_FALSE(fs::exists(elsewhere / "config.json.user"));
    }
}

TEST_F(DataFolder, AProgramFolderOthersMayWriteGivesWayToTheUsersOwn)
{
    // The former fallback, beside the program folder's name in the user's data, is a link.
    fs::create_directories(tree.folder() / "elsewhere");
    fs::create_directory_symlink(tree.folder() / "elsewhere", userData / tree.folder().filename());
    ::chmod(tree.folder().c_str(), 0777);
    // This program keeps the name `plugin`, and the folder at fault is the one it lies in, now
    // with mode 0777.
    expectAnswers(tree.program());
    EXPECT_FALSE(fs::exists(tree.folder() / "config.json.user"));
}

TEST_F(DataFolder, WhenTheUsersOwnFolderBreaksTheRuleTooTheHostRefusesToStart)
{
    const fs::path program = programNamed("orvalen_plugin");
    const fs::path data = userData / "OrvalenPluginData";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0777);
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0777);

    client::HostProcess process(options(program));
    // Standard output must end with nothing on it, not even the three opening frames. The refusal
    // shows only in the exit status 1 and on standard error.
    EXPECT_EQ(process.readRemaining(host::hostDeadline), "");
    const auto status = process.wait(host::hostDeadline);
    EXPECT_EQ(status.shellCode(), 1);
    const std::string errors = process.stderrText();
    // The edition's folder is named as the program computes it ("./OrvalenPluginData").
    EXPECT_NE(errors.find("paths: no data folder can be used: neither "
                          + (userData / "./OrvalenPluginData").string() + " nor "
                          + fallback.string()),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("may be written by other users"), std::string::npos) << errors;
}
