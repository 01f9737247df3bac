#include "shared/atomic_file.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = boost::filesystem;
using orvalen::plugin::AtomicFile;
using orvalen::plugin::copyFileAtomically;

namespace {

std::string readFile(const fs::path &path)
{
    std::ifstream input(path.string(), std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

class AtomicFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("atomic-%%%%%%%%");
        fs::create_directories(folder_);
    }

    void TearDown() override { fs::remove_all(folder_); }

    size_t entries() const
    {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
};

} // namespace

TEST_F(AtomicFileTest, CommitReplacesTheTargetWhole)
{
    const fs::path target = folder_ / "out.bin";
    std::ofstream(target.string()) << "old";
    {
        AtomicFile file(target);
        file.write("new ", 4);
        std::istringstream rest(std::string("bytes\0!", 7));
        file.writeAll(rest);
        EXPECT_EQ(readFile(target), "old");
        file.commit();
    }
    EXPECT_EQ(readFile(target), std::string("new bytes\0!", 11));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, WithoutCommitNothingIsLeft)
{
    const fs::path target = folder_ / "out.bin";
    {
        AtomicFile file(target);
        file.write("partial", 7);
        EXPECT_TRUE(fs::exists(file.temporaryPath()));
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(AtomicFileTest, ALinkAtTheTargetIsReplacedNotFollowed)
{
    const fs::path victim = folder_ / "victim";
    const fs::path target = folder_ / "link";
    std::ofstream(victim.string()) << "keep";
    fs::create_symlink(victim, target);
    AtomicFile file(target);
    file.write("x", 1);
    file.commit();
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(target), "x");
}

TEST_F(AtomicFileTest, CopyOfAMissingOrSpecialSourceFailsAndLeavesTheTarget)
{
    const fs::path target = folder_ / "target";
    std::ofstream(target.string()) << "before";
    EXPECT_THROW(copyFileAtomically(folder_ / "missing", target), std::system_error);
    EXPECT_THROW(copyFileAtomically(folder_, target), std::system_error);
    EXPECT_EQ(readFile(target), "before");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FolderThatCannotHoldTheFileFails)
{
    std::ofstream((folder_ / "file").string()) << "x";
    EXPECT_THROW(AtomicFile(folder_ / "file" / "below"), std::system_error);
}
