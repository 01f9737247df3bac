#include "shared/pending_files.h"

#include "shared/atomic_file.h"
#include "testing/descriptors.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using orvalen::plugin::AtomicFile;
using orvalen::plugin::PendingFiles;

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

class PendingFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("pending-%%%%%%%%");
        fs::create_directories(folder_);
    }

    void TearDown() override { fs::remove_all(folder_); }

    void add(PendingFiles &pending, const std::string &name, const std::string &bytes)
    {
        AtomicFile file(folder_ / name);
        file.write(bytes.data(), bytes.size());
        pending.add(file);
    }

    /// Every entry of the folder with its content ("<folder>" for a folder).
    std::map<std::string, std::string> listing() const
    {
        std::map<std::string, std::string> entries;
        for (const auto &entry : fs::directory_iterator(folder_)) {
            entries[entry.path().filename().string()] =
                fs::is_directory(entry.path()) ? "<folder>" : readFile(entry.path());
        }
        return entries;
    }

    fs::path folder_;
};

} // namespace

TEST_F(PendingFilesTest, CommitPutsEveryFileInPlaceAndLeavesNothingElse)
{
    writeFile(folder_ / "old.sig", "old");
    fs::create_hard_link(folder_ / "old.sig", folder_ / "other-name");
    PendingFiles pending;
    add(pending, "old.sig", "new");
    add(pending, "fresh.sig", "fresh");
    // A target named twice ends with the file added last.
    add(pending, "twice.sig", "first");
    add(pending, "twice.sig", "second");
    EXPECT_FALSE(fs::exists(folder_ / "fresh.sig"));
    pending.commit();
    EXPECT_EQ(listing(),
              (std::map<std::string, std::string>{{"old.sig", "new"},
                                                  {"other-name", "old"},
                                                  {"fresh.sig", "fresh"},
                                                  {"twice.sig", "second"}}));
}

TEST_F(PendingFilesTest, WaitingFilesHoldNoDescriptor)
{
    PendingFiles pending;
    const std::size_t before = orvalen::plugin::testing::openDescriptors();
    for (int i = 0; i < 100; ++i) {
        add(pending, "doc" + std::to_string(i) + ".sig", "signature");
    }
    EXPECT_LE(orvalen::plugin::testing::openDescriptors(), before + 2);
    pending.commit();
    EXPECT_EQ(listing().size(), 100u);
}

TEST_F(PendingFilesTest, AFailedStepPutsEveryTargetBack)
{
    struct Case
    {
        const char *name;
        std::map<std::string, std::string> before; ///< the folder's entries before the commit
    };

    // The third output's target becomes a folder before the commit, which never replaces one.
    const std::vector<std::string> outputs{"a.sig", "b.sig", "c.sig", "d.sig", "a.sig"};
    const std::vector<Case> cases{
        {"every target exists", {{"a.sig", "old a"}, {"b.sig", "old b"}, {"d.sig", "old d"}}},
        {"some targets are new", {{"d.sig", "old d"}}},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (const auto &entry : item.before) {
            writeFile(folder_ / entry.first, entry.second);
        }
        PendingFiles pending;
        for (const std::string &name : outputs) {
            add(pending, name, "new " + name);
        }
        fs::create_directories(folder_ / "c.sig" / "inside");
        auto expected = item.before;
        expected["c.sig"] = "<folder>";
        try {
            pending.commit();
            ADD_FAILURE() << "the commit succeeded";
        } catch (const PendingFiles::CommitError &error) {
            EXPECT_EQ(error.target(), folder_ / "c.sig");
            EXPECT_EQ(error.code().value(), EISDIR);
        }
        EXPECT_EQ(listing(), expected);
        EXPECT_EQ(pending.size(), 0u);
    }
}

TEST_F(PendingFilesTest, WithoutACommitTheTemporaryFilesGo)
{
    writeFile(folder_ / "kept.sig", "old");
    {
        PendingFiles pending;
        add(pending, "kept.sig", "new");
        add(pending, "fresh.sig", "fresh");
    }
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"kept.sig", "old"}}));
}

TEST_F(PendingFilesTest, ADetachedFileStaysForItsNewOwner)
{
    fs::path temporary;
    {
        AtomicFile file(folder_ / "out.sig");
        file.write("bytes", 5);
        temporary = file.detach();
    }
    EXPECT_EQ(readFile(temporary), "bytes");
    EXPECT_FALSE(fs::exists(folder_ / "out.sig"));
}
