#include "winapi/installer_script.h"

#include "trusted_folder.h"
#include "winapi/elevation.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;

namespace {

std::string contents(const fs::path &file)
{
    std::ifstream in(file.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Scripts in a trusted folder, checked for the user that runs the tests.
class InstallerScriptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto probe = folder.script("probe.sh", "exit 0\n");
        const std::string refusal = InstallerScript(probe.string(), ::geteuid()).refusal();
        if (refusal.rfind("folder ", 0) == 0) {
            GTEST_SKIP() << "the test program's folder is not trusted: " << refusal;
        }
        ASSERT_EQ(refusal, "");
    }

    InstallerSeams seams() const
    {
        InstallerSeams seams;
        seams.owner = ::geteuid();
        return seams;
    }

    const TrustedFolder folder;
};

TEST_F(InstallerScriptTest, RefusesWhatAnotherUserCouldReplace)
{
    const uid_t me = ::geteuid();
    const fs::path base = folder.path();

    struct Case
    {
        const char *what;
        std::function<fs::path()> make;
        std::string refusal;
        uid_t owner;
    };

    const Case cases[] = {
        {"a trusted script", [&] { return folder.script("good.sh", ""); }, "", me},
        {"missing", [&] { return base / "missing.sh"; }, "No such file or directory", me},
        {"script writable by the group",
         [&] {
             const auto file = folder.script("group.sh", "");
             ::chmod(file.c_str(), 0775);
             return file;
         },
         "writable by group or others",
         me},
        {"script of another user",
         [&] { return folder.script("other.sh", ""); },
         me == 0 ? "not owned by its installer" : "not owned by root",
         static_cast<uid_t>(me == 0 ? 65534 : 0)},
        {"symbolic link as the script",
         [&] {
             fs::create_symlink(folder.script("target.sh", ""), base / "link.sh");
             return base / "link.sh";
         },
         "not a regular file",
         me},
        {"FIFO as the script",
         [&] {
             ::mkfifo((base / "fifo.sh").c_str(), 0755);
             return base / "fifo.sh";
         },
         "not a regular file",
         me},
        {"folder writable by others two levels up",
         [&] {
             fs::create_directories(base / "open" / "inner");
             ::chmod((base / "open").c_str(), 0777);
             const auto file = base / "open" / "inner" / "deep.sh";
             fs::copy_file(folder.script("deep.sh", ""), file);
             return file;
         },
         "folder " + (base / "open").string() + " writable by group or others",
         me},
        {"trusted link to a folder writable by the group",
         [&] {
             fs::create_directories(base / "shared");
             ::chmod((base / "shared").c_str(), 0770);
             fs::copy_file(folder.script("shared.sh", ""), base / "shared" / "shared.sh");
             fs::create_directory_symlink(base / "shared", base / "via");
             return base / "via" / "shared.sh";
         },
         "folder " + (base / "shared").string() + " writable by group or others",
         me},
    };
    for (const Case &each : cases) {
        EXPECT_EQ(InstallerScript(each.make().string(), each.owner).refusal(), each.refusal)
            << each.what;
    }
}

TEST_F(InstallerScriptTest, RefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder away";
    }
    fs::create_directories(folder.path() / "theirs");
    const auto file = folder.path() / "theirs" / "theirs.sh";
    fs::copy_file(folder.script("theirs.sh", ""), file);
    ASSERT_EQ(::chown((folder.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(InstallerScript(file.string()).refusal(),
              "folder " + (folder.path() / "theirs").string() + " not owned by root");
}

TEST_F(InstallerScriptTest, AScriptReplacedAfterTheCheckIsNotRun)
{
    const auto ran = folder.path() / "ran";
    const auto script = folder.script("register.sh", "echo checked >> " + ran.string() + "\n");
    const auto other = folder.script("other.sh", "echo replaced >> " + ran.string() + "\n");
    for (const bool elevate : {false, true}) {
        SCOPED_TRACE(elevate ? "elevated" : "direct");
        fs::remove(ran);
        fs::copy_file(script, folder.path() / "installer.sh", fs::copy_option::overwrite_if_exists);
        fs::copy_file(other, folder.path() / "swap.sh", fs::copy_option::overwrite_if_exists);
        InstallerSeams seams = this->seams();
        // An elevation program, like pkexec, inherits no descriptor of the host.
        seams.elevator = folder.script("elevate.sh", "exec \"$@\"\n").string();
        seams.checked = [&] {
            fs::rename(folder.path() / "swap.sh", folder.path() / "installer.sh");
        };
        EXPECT_TRUE(
            runInstallerScriptWith((folder.path() / "installer.sh").string(), elevate, seams));
        EXPECT_EQ(contents(ran), "checked\n");
        EXPECT_EQ(contents(folder.path() / "installer.sh"), contents(other)) << "it was swapped";
    }
}

TEST_F(InstallerScriptTest, TheScriptReadsEndOfFileAndLeavesTheHostsDescriptorsAlone)
{
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0); // not close-on-exec, as a careless library might leave one
    using namespace std::string_literals;
    const std::string frames = "\x09\x00\x00\x00{\"a\":\"b\"}"s;
    ASSERT_EQ(::write(input[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::close(input[1]);
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);

    const auto read = folder.path() / "read";
    const auto script = folder.script("register.sh",
                                      "cat > " + read.string() + "\necho stolen 2>/dev/null >&"
                                          + std::to_string(output[1]) + "\nexit 0\n");
    const bool ran = runInstallerScriptWith(script.string(), false, seams());

    std::string left(64, '\0');
    const ssize_t length = ::read(STDIN_FILENO, left.data(), left.size());
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(output[1]);
    char stolen[16];
    const ssize_t written = ::read(output[0], stolen, sizeof stolen);
    ::close(output[0]);

    EXPECT_TRUE(ran);
    EXPECT_TRUE(fs::exists(read));
    EXPECT_EQ(contents(read), "") << "the script read end of file";
    ASSERT_GE(length, 0);
    EXPECT_EQ(left.substr(0, static_cast<size_t>(length)), frames) << "the frames stay whole";
    EXPECT_EQ(written, 0) << "the script had no descriptor of the host but 0 to 2";
}

} // namespace
