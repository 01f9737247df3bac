/*
 * Checks which installer scripts InstallerScript accepts and how runInstallerScriptWith runs them.
 * A script is refused when its type, owner or mode is wrong, or when a folder on its path could be
 * changed by other users; refusal() gives the reason as text and is empty for an accepted script.
 * InstallerSeams lets a test set the expected owner, the elevation program and a hook called after
 * the check. Some tests need root, because they give a folder away or act as uid 65534, and are
 * skipped without it.
 */
#include "winapi/installer_script.h"

#include "testing/trusted_folder.h"
#include "winapi/elevation.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;

namespace {

// A missing file reads as an empty string, which the tests use to see that a script never wrote
// it.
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
        // A refusal that starts with "folder " comes from where the test folder lies, not from the
        // script, so an ordinary user skips the tests. For root it counts as a failure.
        if (::geteuid() != 0 && refusal.rfind("folder ", 0) == 0) {
            GTEST_SKIP() << "no folder of this user that nobody else may write: " << refusal;
        }
        ASSERT_EQ(refusal, "") << folder.path();
    }

    // Names the user that runs the tests as the expected owner, so that tests using it do not need
    // root.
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

    // `make` runs in the loop below, right before its check, so each case builds its files only
    // when its turn comes. `owner` is the user that the script is expected to belong to.
    struct Case
    {
        const char *what;
        std::function<fs::path()> make;
        std::string refusal;
        uid_t owner;
    };

    // The case of another user's script needs no chown: the file stays with the test user and the
    // expected owner changes instead, to 65534 when root runs the tests and to root otherwise. The
    // wording of the refusal depends on that owner.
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
             // The target would be accepted, so the refusal is for the link itself: the last part
             // of the path is not followed.
             fs::create_symlink(folder.script("target.sh", ""), base / "link.sh");
             return base / "link.sh";
         },
         "not a regular file",
         me},
        {"FIFO as the script",
         [&] {
             ::mkfifo((base / "fifo.sh").c_str(), 0755);
             // A plain open of a FIFO for reading waits for a writer, so the check has to refuse
             // it without getting stuck there.
             return base / "fifo.sh";
         },
         "not a regular file",
         me},
        {"folder writable by others two levels up",
         [&] {
             // The script and its own folder are in order here. Whoever may write to "open" could
             // still rename "inner" and put another folder in its place, so the check must go all
             // the way up.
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
             // Links in the folder part are followed, unlike a link as the script, and the refusal
             // names the real folder "shared" rather than "via".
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

TEST_F(InstallerScriptTest, AStickyFolderOfRootsLetsNobodyElseReplaceTheScript)
{
    struct stat tmp
    {};

    // The test rests on /tmp being writable by everyone, sticky and owned by root; without any one
    // of these it would show nothing.
    if (::stat("/tmp", &tmp) != 0 || tmp.st_uid != 0 || (tmp.st_mode & S_ISVTX) == 0
        || (tmp.st_mode & S_IWOTH) == 0) {
        GTEST_SKIP() << "/tmp is no sticky folder of root's that everyone may write";
    }
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed.
    char name[] = "/tmp/installer-script-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path below(name);
    ::chmod(below.c_str(), 0755);
    const auto file = below / "below-tmp.sh";
    fs::copy_file(folder.script("below-tmp.sh", ""), file);
    // In a sticky folder an entry can be renamed or removed only by its owner, the folder's owner
    // or root. So others can add to /tmp but cannot replace the folder made here.
    EXPECT_EQ(InstallerScript(file.string(), ::geteuid()).refusal(), "");

    // The same folder without the sticky bit lets others replace what it holds.
    fs::create_directory(below / "open");
    ::chmod((below / "open").c_str(), 0777);
    fs::copy_file(file, below / "open" / "open.sh");
    EXPECT_EQ(InstallerScript((below / "open" / "open.sh").string(), ::geteuid()).refusal(),
              "folder " + (below / "open").string() + " writable by group or others");
    fs::remove_all(below);
}

TEST_F(InstallerScriptTest, RefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder away";
    }
    fs::create_directories(folder.path() / "theirs");
    const auto file = folder.path() / "theirs" / "theirs.sh";
    fs::copy_file(folder.script("theirs.sh", ""), file);
    // Only the folder changes hands and the script stays with root, so the refusal can only come
    // from the folder, whose owner could replace what it holds.
    ASSERT_EQ(::chown((folder.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(InstallerScript(file.string()).refusal(),
              "folder " + (folder.path() / "theirs").string() + " not owned by root");
}

/// What another user (uid 65534) manages to do to `script` and to the folders up to "/", tried
/// in a child process that became that user: one line per change that succeeded.
std::string whatAnotherUserChanges(const fs::path &script)
{
    // Runs from the script's own folder up to "/", so front() is the folder that holds the script.
    std::vector<std::string> folders;
    for (auto folder = script.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        folders.push_back(folder.string());
        if (folder == folder.root_path()) {
            break;
        }
    }
    // Everything the child needs is made before the fork: after it, a threaded program may
    // only make system calls.
    const std::string target = script.string();
    const std::string moved = target + ".moved";
    const std::string modeOfFolder = "changed the mode of " + folders.front();
    // The process id makes the name a new one: mkdir fails on a name that exists, which would look
    // as if the folder could not be written.
    const std::string entry = "orvalen-not-theirs-" + std::to_string(::getpid());
    std::vector<std::pair<std::string, std::string>> entries; // path, report
    for (const auto &folder : folders) {
        const std::string made = (fs::path(folder) / entry).string();
        entries.emplace_back(made, "added " + made);
    }
    int report[2];
    if (::pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const auto say = [&](const char *what) { ::write(report[1], what, std::strlen(what)); };
        const auto tell = [&](const std::string &what) {
            ::write(report[1], what.data(), what.size());
            say("\n");
        };
        // The groups go first and the user last, since after setuid the process no longer has the
        // right to change its groups. A failure is reported as text, so the test cannot pass with
        // a child that never changed its user.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            say("could not become another user\n");
            ::_exit(1);
        }
        if (::open(target.c_str(), O_WRONLY | O_NOFOLLOW) >= 0) {
            say("opened the script for writing\n");
        }
        // These attempts are real, not simulated. After a rename that works, nothing is left at
        // the old path and the later attempts on it fail, but one reported line is enough to fail
        // the test.
        if (::rename(target.c_str(), moved.c_str()) == 0) {
            say("renamed the script\n");
        }
        if (::unlink(target.c_str()) == 0) {
            say("removed the script\n");
        }
        if (::chmod(target.c_str(), 0777) == 0) {
            say("changed the script's mode\n");
        }
        if (::chmod(folders.front().c_str(), 0777) == 0) {
            tell(modeOfFolder);
        }
        for (const auto &[made, what] : entries) {
            // Making a folder shows whether entries can be added; it is removed at once to leave
            // the tree as it was.
            if (::mkdir(made.c_str(), 0755) == 0) {
                ::rmdir(made.c_str());
                tell(what);
            }
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string changes;
    char buffer[256];
    // The parent has closed its own write end, so read returns 0 once the child is gone. An
    // interrupted read is tried again and any other error ends the loop.
    for (ssize_t length; (length = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (length > 0) {
            changes.append(buffer, static_cast<size_t>(length));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // If fork failed, nobody wrote to the pipe and `changes` is empty; "no child" keeps that from
    // passing as a tree without changes.
    return child < 0 ? "no child" : changes;
}

TEST_F(InstallerScriptTest, OnceCheckedOnlyRootMayReplaceTheScript)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const auto ran = folder.path() / "ran";
    // The script appends, so a second run would show up as a second line.
    const auto script = folder.script("installer.sh", "echo checked >> " + ran.string() + "\n");
    const std::string body = contents(script);
    for (const bool elevate : {false, true}) {
        SCOPED_TRACE(elevate ? "elevated" : "direct");
        fs::remove(ran);
        InstallerSeams seams;
        // An elevation program, like pkexec, inherits no descriptor of the host.
        seams.elevator = folder.script("elevate.sh", "exec \"$@\"\n").string();
        // Stays as it is if the hook is never called, so the test then fails instead of passing
        // without an attempt.
        std::string changes = "not checked";
        // The hook runs after the script was accepted and before it is run, when a replaced file
        // would be run unchecked.
        seams.checked = [&] { changes = whatAnotherUserChanges(script); };
        EXPECT_TRUE(runInstallerScriptWith(script.string(), elevate, seams));
        EXPECT_EQ(changes, "") << "after the check, another user changed what the path names";
        EXPECT_EQ(contents(ran), "checked\n");
        EXPECT_EQ(contents(script), body);
    }
}

TEST_F(InstallerScriptTest, TheScriptRunsByItsRealPathInItsFolder)
{
    // The temporary folder may itself lie behind a link, and the expected texts below hold real
    // paths.
    const fs::path real = fs::canonical(folder.path()) / "vendor";
    fs::create_directories(real);
    ::chmod(real.c_str(), 0755);
    fs::create_directory_symlink(real, folder.path() / "via");
    const auto seen = folder.path() / "seen";
    fs::copy_file(
        folder.script("register.sh",
                      "printf '%s\\n' \"$0\" \"$(pwd -P)\" \"$#\" > " + seen.string() + "\n"),
        real / "register.sh");
    const auto asked = folder.path() / "asked";
    InstallerSeams seams = this->seams();
    // Tells what the person asked to authorise would see, and keeps the working folder.
    seams.elevator =
        folder.script("elevate.sh", "printf '%s\\n' \"$@\" > " + asked.string() + "\nexec \"$@\"\n")
            .string();
    // For a real folder /t/vendor this is "/t/vendor/register.sh", "/t/vendor" and "0", each on
    // its own line. It is the same for both given paths, since the link "via" must be resolved
    // before the script starts.
    const std::string expected = (real / "register.sh").string() + "\n" + real.string() + "\n0\n";
    for (const bool elevate : {false, true}) {
        for (const fs::path &given :
             {real / "register.sh", folder.path() / "via" / "register.sh"}) {
            SCOPED_TRACE(std::string(elevate ? "elevated " : "direct ") + given.string());
            fs::remove(seen);
            fs::remove(asked);
            EXPECT_TRUE(runInstallerScriptWith(given.string(), elevate, seams));
            EXPECT_EQ(contents(seen), expected) << "$0, the working folder, no arguments";
            // The elevation program gets the real path as its only argument. A direct run never
            // starts it, so `asked` is missing and reads as empty.
            EXPECT_EQ(contents(asked), elevate ? (real / "register.sh").string() + "\n" : "");
        }
    }
}

TEST_F(InstallerScriptTest, TheScriptReadsEndOfFileAndLeavesTheHostsDescriptorsAlone)
{
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0); // not close-on-exec, as a careless library might leave one
    using namespace std::string_literals;
    // A four-byte length, lowest byte first, and the nine bytes of text it counts. The s suffix
    // keeps the zero bytes, at which a plain literal would be cut.
    const std::string frames = "\x09\x00\x00\x00{\"a\":\"b\"}"s;
    // These 13 bytes fit in the pipe, so the write does not wait for a reader. With the write end
    // closed next, a read beyond them meets end of file instead of waiting.
    ASSERT_EQ(::write(input[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::close(input[1]);
    // Kept so that the real standard input is back in place before the checks at the end, one of
    // which can leave the test early.
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);

    const auto read = folder.path() / "read";
    // The script copies its whole input to a file and tries to write to the host's descriptor by
    // number. It ends with 0 either way, so the return value does not tell whether that worked;
    // the pipe does.
    const auto script = folder.script("register.sh",
                                      "cat > " + read.string() + "\necho stolen 2>/dev/null >&"
                                          + std::to_string(output[1]) + "\nexit 0\n");
    const bool ran = runInstallerScriptWith(script.string(), false, seams());

    std::string left(64, '\0');
    // Read only after the script has ended: whatever it took from the host's input would be
    // missing here.
    const ssize_t length = ::read(STDIN_FILENO, left.data(), left.size());
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(output[1]);
    char stolen[16];
    // By now the host's write end is closed and the script is gone, so read returns 0 unless the
    // script put something in the pipe.
    const ssize_t written = ::read(output[0], stolen, sizeof stolen);
    ::close(output[0]);

    EXPECT_TRUE(ran);
    // Needed beside the next check, because contents() also gives an empty string for a file that
    // was never made.
    EXPECT_TRUE(fs::exists(read));
    EXPECT_EQ(contents(read), "") << "the script read end of file";
    // Must stop the test when it fails, as a negative length would turn into a huge size in the
    // cast below.
    ASSERT_GE(length, 0);
    EXPECT_EQ(left.substr(0, static_cast<size_t>(length)), frames) << "the frames stay whole";
    EXPECT_EQ(written, 0) << "the script had no descriptor of the host but 0 to 2";
}

} // namespace
