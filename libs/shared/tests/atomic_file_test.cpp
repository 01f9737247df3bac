/*
 * Tests `AtomicFile` and `copyFileAtomically` against a real folder made under HOME for each test.
 * The parameterised tests run twice, with an unnamed and with a named temporary file, and
 * `options` carries that choice into each `AtomicFile`. A typical test prepares a target, writes,
 * commits, and then checks the bytes, the mode or owner, and the number of entries in the folder.
 * That count is what reveals a temporary or backup file left behind. Tests that give files to
 * another user need root and are skipped without it.
 */
#include "shared/atomic_file.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using orvalen::plugin::AtomicFile;
using orvalen::plugin::AtomicFileOptions;
using orvalen::plugin::copyFileAtomically;
using orvalen::plugin::DocumentAccess;

namespace {

// A file that is missing or cannot be read gives an empty string here, not an error.
std::string readFile(const fs::path &path)
{
    std::ifstream input(path.string(), std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

void writeFile(const fs::path &path, const std::string &bytes, mode_t mode = 0644)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
    // Set after the file is written, because the umask would take bits from a mode given at
    // creation. The temporary stream above is already closed by then.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

struct stat statusOf(const fs::path &path)
{
    struct stat info
    {};

    // `lstat` reports on a symbolic link itself, not on what it points to. A failure is recorded
    // but does not end the test; the caller then gets a zeroed status.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

/// The process umask, set for the life of the object.
class Umask final
{
public:
    // `umask` returns the mask it replaces, which the destructor puts back. The mask belongs to
    // the whole process, so other threads see the change too.
    explicit Umask(mode_t mask)
        : previous_(::umask(mask))
    {}

    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class AtomicFileTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        // HOME must be set, and its file system decides whether unnamed files can be had.
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("atomic-%%%%%%%%");
        fs::create_directories(folder_);
    }

    void TearDown() override { fs::remove_all(folder_); }

    /// Options for the naming under test: unnamed where the file system allows, or named.
    AtomicFileOptions options(mode_t mode = 0666, bool keepReplaced = false) const
    {
        AtomicFileOptions result;
        result.mode = mode;
        result.keepReplacedAttributes = keepReplaced;
        result.unnamed = GetParam();
        return result;
    }

    // The iterator also lists names that begin with a dot, so hidden temporary files are counted.
    size_t entries() const
    {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
};

} // namespace

TEST_P(AtomicFileTest, CommitReplacesTheTargetWhole)
{
    const fs::path target = folder_ / "out.bin";
    std::ofstream(target.string()) << "old";
    {
        AtomicFile file(target, options());
        // The unnamed run passes only where the file system really gives unnamed files; falling
        // back to a named one fails here.
        EXPECT_EQ(file.isUnnamed(), GetParam());
        file.write("new ", 4);
        // The length is given because the text holds a NUL, at which a plain literal would end: 7
        // bytes here, 11 together with "new ".
        std::istringstream rest(std::string("bytes\0!", 7));
        file.writeAll(rest);
        // Before the commit, readers of the target must still see the old content.
        EXPECT_EQ(readFile(target), "old");
        file.commit();
        EXPECT_FALSE(file.isOpen());
    }
    EXPECT_EQ(readFile(target), std::string("new bytes\0!", 11));
    // Only the target remains, with no temporary file beside it.
    EXPECT_EQ(entries(), 1u);
}

TEST_P(AtomicFileTest, ANewTargetGetsItsNameAtTheCommit)
{
    const fs::path target = folder_ / "new.bin";
    AtomicFile file(target, options());
    file.write("whole", 5);
    // Unnamed, nothing is in the folder before the commit; named, only the hidden file.
    EXPECT_EQ(entries(), GetParam() ? 0u : 1u);
    file.commit();
    EXPECT_EQ(readFile(target), "whole");
    EXPECT_EQ(entries(), 1u);
}

TEST_P(AtomicFileTest, WithoutCommitNothingIsLeft)
{
    const fs::path target = folder_ / "out.bin";
    {
        AtomicFile file(target, options());
        file.write("partial", 7);
        // The object goes out of scope without a commit, so in the named run its destructor has to
        // remove the file that exists here.
        EXPECT_EQ(fs::exists(file.temporaryPath()), !GetParam());
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(entries(), 0u);
}

TEST_P(AtomicFileTest, AParkedFileWaitsClosedUnderAHiddenNameUntilTheCommit)
{
    const fs::path target = folder_ / "out.bin";
    {
        AtomicFile file(target, options());
        file.write("parked", 6);
        file.park();
        EXPECT_FALSE(file.isOpen());
        // Parking gives even an unnamed file a name in the folder, so this holds in both runs.
        EXPECT_EQ(readFile(file.temporaryPath()), "parked");
        EXPECT_EQ(file.temporaryPath().parent_path(), folder_);
        EXPECT_EQ(file.temporaryPath().filename().string().front(), '.');
        AtomicFile moved(std::move(file));
        // The moved-from object must let go of the hidden name, so that only `moved` has a claim
        // to the file it commits.
        EXPECT_TRUE(file.temporaryPath().empty());
        moved.commit();
    }
    EXPECT_EQ(readFile(target), "parked");
    EXPECT_EQ(entries(), 1u);
}

TEST_P(AtomicFileTest, ALinkAtTheTargetIsReplacedNotFollowed)
{
    const fs::path victim = folder_ / "victim";
    const fs::path target = folder_ / "link";
    std::ofstream(victim.string()) << "keep";
    fs::create_symlink(victim, target);
    // Attributes of a replaced file are asked for on purpose, to cover that path with a link at
    // the target.
    AtomicFile file(target, options(0666, true));
    file.write("x", 1);
    file.commit();
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(target), "x");
    // The victim and the regular file that now stands where the link was.
    EXPECT_EQ(entries(), 2u);
}

TEST_P(AtomicFileTest, ModesOfNewAndReplacedFiles)
{
    struct Case
    {
        const char *name;
        mode_t mode;       ///< asked for the new file
        bool keepReplaced; ///< whether a replaced file's attributes are taken
        int existing;      ///< the target's mode before, -1 for no target
        mode_t expected;   ///< the file's mode after the commit
    };

    // With umask 022 a new file asked for with 0666 gets 0666 & ~022 = 0644. A replaced file's
    // mode is taken as it is: 0664 keeps the group's write bit, which the umask would drop. The
    // last case turns that off, so the 0600 asked for wins over the existing 0644.
    const Case cases[] = {
        {"new, less the umask", 0666, true, -1, 0644},
        {"new, private", 0600, true, -1, 0600},
        {"new, group only", 0640, true, -1, 0640},
        {"replaced private output stays private", 0666, true, 0600, 0600},
        {"replaced output keeps bits the umask would drop", 0600, true, 0664, 0664},
        {"replaced, given mode asked for", 0600, false, 0644, 0600},
    };
    // Fixed here so that the expected modes do not depend on the environment of the test run.
    const Umask umask(022);
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path target = folder_ / "mode.sig";
        fs::remove(target);
        if (item.existing >= 0) {
            writeFile(target, "old", static_cast<mode_t>(item.existing));
        }
        AtomicFile file(target, options(item.mode, item.keepReplaced));
        file.write("new", 3);
        file.commit();
        // The mask strips the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(statusOf(target).st_mode & 07777, item.expected);
        EXPECT_EQ(readFile(target), "new");
    }
}

TEST_P(AtomicFileTest, AReplacedFileKeepsItsOwnerAndGroupWhereTheProcessMayGiveThem)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    const fs::path target = folder_ / "theirs.sig";
    writeFile(target, "old", 0640);
    // Fatal on failure, because the checks below mean nothing unless the target belongs to someone
    // else.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    AtomicFile file(target, options(0600, true));
    file.write("new", 3);
    file.commit();
    const struct stat info = statusOf(target);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    // The old file's 0640, not the 0600 asked for in the options.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A file made from a document, with umask 022, in a folder where new files take the process's
// group: whatever stood at the target, nobody may read the file who may not read the document.
TEST_P(AtomicFileTest, AFileMadeFromADocumentIsReadableByNobodyElse)
{
    struct Case
    {
        const char *name;
        mode_t document;
        bool sameGroup; ///< whether the document's group is the one new files take
        int existing;   ///< the target's mode before, -1 for no target
        mode_t expected;
    };

    // When the new file's group is not the document's, its members are "others" to the document
    // and get no more than those bits: 0640 gives 0600, and 0664 gives 0644. A planted 0666 never
    // widens the result, while a narrower existing mode still limits it, as 0600 does beside a
    // 0644 document.
    const Case cases[] = {
        {"new beside a private document", 0600, true, -1, 0600},
        {"new beside a group document", 0640, true, -1, 0640},
        {"new beside another group's document", 0640, false, -1, 0600},
        {"new beside another group's public document", 0664, false, -1, 0644},
        {"new beside a document nobody may read", 0000, true, -1, 0000},
        {"planted open file beside a private document", 0600, true, 0666, 0600},
        {"planted open file beside a group document", 0640, true, 0666, 0640},
        {"planted open file beside another group's document", 0660, false, 0666, 0600},
        {"narrower replaced file stays narrower", 0644, true, 0600, 0600},
        {"replaced executable file beside an executable document", 0755, true, 0755, 0755},
    };
    const Umask umask(022);
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path target = folder_ / "made.p7s";
        fs::remove(target);
        if (item.existing >= 0) {
            writeFile(target, "planted", static_cast<mode_t>(item.existing));
        }
        // The request itself has no execute bits: for the 0755 document it is 0644. The 0755
        // expected in the last case therefore has to come from the replaced file and the document.
        AtomicFileOptions made = options(item.document & 0666, true);
        // One more than the process's group serves as a group that new files do not take.
        made.document = DocumentAccess{
            item.document, ::geteuid(), item.sameGroup ? ::getegid() : ::getegid() + 1};
        AtomicFile file(target, made);
        file.write("new", 3);
        file.commit();
        EXPECT_EQ(statusOf(target).st_mode & 07777, item.expected);
        // Without root, a file whose owner has no read bit, as in the 0000 case, cannot be read
        // back.
        if (::geteuid() == 0 || (item.expected & 0400) != 0) {
            EXPECT_EQ(readFile(target), "new");
        }
    }
}

TEST_P(AtomicFileTest, AReplacedOwnerIsKeptOnlyWhereItMayReadTheDocument)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }

    struct Case
    {
        const char *name;
        mode_t document;
        uid_t documentOwner;
        uid_t expectedOwner;
        mode_t expectedMode;
    };

    // Each case plants a 0666 file owned by user and group 65534. That owner is kept when it owns
    // the document or when everyone may read the document; otherwise the file stays with root, who
    // runs the test. For the 0640 document, group 65534 counts as others, whose bits are 0, hence
    // 0600.
    const Case cases[] = {
        {"the document's owner", 0600, 65534, 65534, 0600},
        {"anyone, for a document everyone may read", 0644, 0, 65534, 0644},
        {"not another user, for a private document", 0600, 0, 0, 0600},
        {"not another user, for a group document", 0640, 0, 0, 0600},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path target = folder_ / "theirs.p7s";
        fs::remove(target);
        writeFile(target, "planted", 0666);
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        AtomicFileOptions made = options(item.document & 0666, true);
        // Group 0 is the document's group in every case, so it never matches the planted file's.
        made.document = DocumentAccess{item.document, item.documentOwner, 0};
        AtomicFile file(target, made);
        file.write("new", 3);
        file.commit();
        const struct stat info = statusOf(target);
        EXPECT_EQ(info.st_uid, item.expectedOwner);
        // The group is the planted file's, not the document's: its bits are those others have.
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(info.st_mode & 07777, item.expectedMode);
    }
}

TEST_P(AtomicFileTest, FolderThatCannotHoldTheFileFails)
{
    std::ofstream((folder_ / "file").string()) << "x";
    // The parent is a regular file here and does not exist in the next line. Both must already
    // fail in the constructor, before anything is written.
    EXPECT_THROW(AtomicFile(folder_ / "file" / "below", options()), std::system_error);
    EXPECT_THROW(AtomicFile(folder_ / "missing" / "below", options()), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(Naming,
                         AtomicFileTest,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Names the two runs in the test output by their parameter.
                             return std::string(info.param ? "Unnamed" : "Named");
                         });

// Covers a missing source and a folder as source, then a copy that succeeds. It runs once and
// outside the fixture, so it makes and removes its own folder.
TEST(AtomicFileCopy, CopyOfAMissingOrSpecialSourceFailsAndLeavesTheTarget)
{
    const fs::path folder = fs::path(std::getenv("HOME")) / fs::unique_path("copy-%%%%%%%%");
    fs::create_directories(folder);
    const fs::path target = folder / "target";
    std::ofstream(target.string()) << "before";
    EXPECT_THROW(copyFileAtomically(folder / "missing", target), std::system_error);
    EXPECT_THROW(copyFileAtomically(folder, target), std::system_error);
    EXPECT_EQ(readFile(target), "before");
    // Only the target is there, so the failed copies left no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // The given mode wins over the copy it replaces.
    const fs::path source = folder / "source";
    writeFile(source, "copied", 0644);
    copyFileAtomically(source, target, 0600);
    EXPECT_EQ(readFile(target), "copied");
    // Neither the source's 0644 nor the old target's mode is taken over.
    EXPECT_EQ(statusOf(target).st_mode & 07777, 0600u);
    fs::remove_all(folder);
}
