#include "folders/private_folder.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

using orvalen::plugin::folders::chainState;
using orvalen::plugin::folders::FolderState;
using orvalen::plugin::folders::folderState;
using orvalen::plugin::folders::makeChain;
using orvalen::plugin::folders::refusal;
using orvalen::plugin::folders::stateName;
using orvalen::plugin::folders::usable;

namespace {

class PrivateFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base = fs::temp_directory_path() / fs::unique_path("private-folder-%%%%%%%%");
        fs::create_directories(base);
        ::chmod(base.c_str(), 0700);
    }

    void TearDown() override { fs::remove_all(base); }

    std::string folder(const std::string &name, mode_t mode)
    {
        const fs::path path = base / name;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path.string();
    }

    static mode_t modeOf(const fs::path &path)
    {
        struct stat info
        {};

        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    fs::path base;
};

} // namespace

TEST_F(PrivateFolder, OnlyARealFolderOfTheUserThatNobodyElseWritesIsPrivate)
{
    struct Case
    {
        const char *name;
        mode_t mode;
        FolderState expected;
    };

    const Case cases[] = {
        {"own", 0700, FolderState::Private},
        {"readable", 0755, FolderState::Private},
        {"group-writable", 0770, FolderState::OthersWrite},
        {"world-writable", 0777, FolderState::OthersWrite},
        {"sticky-world-writable", 01777, FolderState::OthersWrite},
        {"others-write-only", 0702, FolderState::OthersWrite},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(folderState(folder(c.name, c.mode)), c.expected) << c.name;
    }
    fs::create_symlink(base / "own", base / "link");
    EXPECT_EQ(folderState((base / "link").string()), FolderState::Link);
    EXPECT_EQ(folderState((base / "link").string() + "//"), FolderState::Link)
        << "a trailing separator must not name the link's target";
    ::close(::open((base / "file").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(folderState((base / "file").string()), FolderState::NotFolder);
    EXPECT_EQ(folderState((base / "missing").string()), FolderState::Missing);
    EXPECT_TRUE(usable(FolderState::Missing));
    EXPECT_FALSE(usable(FolderState::Link));
    EXPECT_STREQ(refusal(FolderState::OthersWrite), "may be written by other users");
    EXPECT_STREQ(stateName(FolderState::OtherOwner), "other-owner");
}

TEST_F(PrivateFolder, AFolderOfAnotherUserIsRefusedWhateverItsMode)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    for (const mode_t mode : {0700, 0755, 0777}) {
        const std::string path = folder("other-" + std::to_string(mode), mode);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(folderState(path), FolderState::OtherOwner) << mode;
    }
}

TEST_F(PrivateFolder, TheChainStopsAtTheFirstLevelThatIsNotPrivate)
{
    const std::string root = folder("root", 0700);
    folder("root/stores", 0777);
    folder("root/stores/my", 0700);
    folder("root/containers/box", 0700);
    fs::create_symlink(base / "elsewhere", base / "root/containers/linked");
    folder("elsewhere", 0700);

    EXPECT_EQ(chainState(root, ""), FolderState::Private);
    EXPECT_EQ(chainState(root, "containers/box"), FolderState::Private);
    EXPECT_EQ(chainState(root, "stores/my"), FolderState::OthersWrite);
    EXPECT_EQ(chainState(root, "containers/linked"), FolderState::Link);
    EXPECT_EQ(chainState(root, "containers/none/deeper"), FolderState::Missing);
    EXPECT_EQ(chainState(root, "containers/../stores"), FolderState::Unreadable);
    EXPECT_EQ(chainState(folder("open", 0777), "anything"), FolderState::OthersWrite);
    EXPECT_EQ(chainState((base / "elsewhere-missing").string(), "x"), FolderState::Missing);
}

TEST_F(PrivateFolder, MadeLevelsAreMode0700AndNothingIsMadeUnderARefusedLevel)
{
    const mode_t mask = ::umask(0);
    const fs::path root = base / "new" / "root";
    EXPECT_EQ(makeChain(root.string(), "slots/3/objects"), FolderState::Private);
    for (const fs::path &level :
         {base / "new", root, root / "slots", root / "slots/3", root / "slots/3/objects"}) {
        EXPECT_EQ(modeOf(level), 0700u) << level;
    }

    const std::string open = folder("open", 0777);
    EXPECT_EQ(makeChain(open, "slots/1"), FolderState::OthersWrite);
    EXPECT_FALSE(fs::exists(fs::path(open) / "slots"));

    folder("linked-target", 0700);
    fs::create_symlink(base / "linked-target", base / "linked");
    EXPECT_EQ(makeChain((base / "linked").string(), "stores"), FolderState::Link);
    EXPECT_FALSE(fs::exists(base / "linked-target" / "stores"));
    ::umask(mask);
}
