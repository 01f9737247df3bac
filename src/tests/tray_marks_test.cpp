#include "src/tray_marks.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

class TrayMarkTest : public ::testing::Test
{
protected:
    ~TrayMarkTest() override
    {
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    /// A child process that sets its mark for `display` and waits to be killed; its id.
    pid_t markingChild(const std::string &display)
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            TrayMark mark(folder, display);
            mark.set(true);
            const char done = mark.isSet() ? 1 : 0;
            [[maybe_unused]] const ssize_t written = ::write(ready[1], &done, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char done = 0;
        EXPECT_EQ(::read(ready[0], &done, 1), 1);
        EXPECT_EQ(done, 1);
        ::close(ready[0]);
        return child;
    }

    const fs::path folder = fs::temp_directory_path() / fs::unique_path("marks-%%%%-%%%%");
};

} // namespace

// A mark counts while its process lives, for its display only; what a killed process left
// counts for nothing, and a file nobody holds is no mark.
TEST_F(TrayMarkTest, OnlyLiveMarksOfTheDisplayCount)
{
    const pid_t child = markingChild(":7");
    const std::int64_t other = child;
    EXPECT_EQ(TrayMark::withIcon(folder, ":7", {other}), std::set<std::int64_t>{other});
    EXPECT_TRUE(TrayMark::withIcon(folder, ":8", {other}).empty());
    EXPECT_TRUE(TrayMark::withIcon(folder, ":7", {other + 100000}).empty());

    // A file nobody holds, under an id of a live process: this one.
    const std::int64_t self = ::getpid();
    std::ofstream((folder / std::to_string(self)).string()) << ":7";
    EXPECT_EQ(TrayMark::withIcon(folder, ":7", {self, other}), std::set<std::int64_t>{other});

    // This process's own mark takes the file over, and goes with the object.
    {
        TrayMark mark(folder, ":7");
        mark.set(true);
        EXPECT_EQ(TrayMark::withIcon(folder, ":7", {self, other}),
                  (std::set<std::int64_t>{self, other}));
        mark.set(false);
        EXPECT_FALSE(fs::exists(folder / std::to_string(self)));
        mark.set(true);
    }
    EXPECT_FALSE(fs::exists(folder / std::to_string(self)));

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(fs::exists(folder / std::to_string(child)));
    EXPECT_TRUE(TrayMark::withIcon(folder, ":7", {other}).empty());
}

// The folder of the marks is private to the user.
TEST_F(TrayMarkTest, TheFolderIsPrivate)
{
    TrayMark mark(folder, ":7");
    mark.set(true);
    ASSERT_TRUE(mark.isSet());
    EXPECT_EQ(static_cast<unsigned>(fs::status(folder).permissions()), 0700u);

    // A folder that others may enter is refused: no mark.
    mark.set(false);
    fs::permissions(folder, fs::perms(0755));
    mark.set(true);
    EXPECT_FALSE(mark.isSet());
}
