/*
 * Checks that a batch of finished files reaches its targets together or leaves the folder as it
 * was. The tests write each output through an AtomicFile, hand it to a PendingFiles, and then
 * commit, drop, abandon or break the batch. The folder's listing or snapshot is compared
 * afterwards, so a leftover temporary file fails a test as much as wrong content does. Cases that
 * end the process or change its user run in a child, and the rule for sticky folders is also
 * checked alone on hand-filled stat structures.
 */
#include "shared/pending_files.h"

#include "shared/atomic_file.h"
#include "shared/src/replace_rights.h"
#include "testing/child_process.h"
#include "testing/descriptors.h"
#include "testing/folder_snapshot.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using orvalen::plugin::AtomicFile;
using orvalen::plugin::AtomicFileOptions;
using orvalen::plugin::PendingFiles;
namespace testing_ = orvalen::plugin::testing;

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

    // The AtomicFile is local and is destroyed on return, so the pending set must have taken over
    // the temporary file by then. Passing false for unnamed asks for a temporary file with a name,
    // which listing() can see.
    void add(PendingFiles &pending,
             const std::string &name,
             const std::string &bytes,
             bool unnamed = true)
    {
        AtomicFileOptions options;
        options.unnamed = unnamed;
        AtomicFile file(folder_ / name, options);
        file.write(bytes.data(), bytes.size());
        pending.add(file);
    }

    /// Every entry of the folder with its content ("<folder>" for a folder).
    std::map<std::string, std::string> listing() const
    {
        // The iterator also returns names that start with a dot, so waiting or forgotten temporary
        // files show up in the map.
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
    // A second name for the old file's inode. It must still read "old" after the commit, which
    // holds only if the target's entry is replaced and the old file is not written over.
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

TEST_F(PendingFilesTest, WaitingFilesKeepAtMostHalfTheFreeDescriptors)
{
    // 40 descriptors free: 20 waiting files stay open and unnamed, the others wait closed
    // under hidden names.
    rlimit previous{};
    // The limit belongs to the whole process, so the previous value is kept and put back once the
    // batch is gone.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    const std::size_t before = testing_::openDescriptors();
    rlimit lowered = previous;
    // Only the soft limit goes down; the hard limit stays, so an unprivileged process can raise it
    // again. With 10 descriptors open the new limit is 50.
    lowered.rlim_cur = static_cast<rlim_t>(before + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
        PendingFiles pending;
        // More files than the limit has room for: keeping each one open would run out of
        // descriptors before the loop ends.
        for (int i = 0; i < 100; ++i) {
            add(pending, "doc" + std::to_string(i) + ".sig", "signature " + std::to_string(i));
        }
        const std::size_t held = testing_::openDescriptors() - before;
        // The lower bound leaves a little slack below 20, yet still fails if the files are simply
        // all closed.
        EXPECT_GE(held, 15u);
        EXPECT_LE(held, 20u);
        // A waiting file is either open without a name or closed under a hidden one. With 20 held
        // open, the folder therefore shows 80 entries.
        EXPECT_EQ(listing().size(), 100u - held);
        pending.commit();
    }
    ::setrlimit(RLIMIT_NOFILE, &previous);
    // Neither the commit nor the end of the batch may leave a descriptor open.
    EXPECT_EQ(testing_::openDescriptors(), before);
    const auto entries = listing();
    ASSERT_EQ(entries.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(entries.at("doc" + std::to_string(i) + ".sig"), "signature " + std::to_string(i));
    }
}

TEST_F(PendingFilesTest, AProcessThatDiesWhileFilesWaitLeavesTheFolderAsItWas)
{
    writeFile(folder_ / "kept.sig", "old");
    const auto before = testing_::folderSnapshot(folder_);
    // The child shares the folder but has its own descriptors. Files without a name disappear when
    // the system closes those at its exit, so no cleanup code has to run.
    const auto result = testing_::runInChild([this] {
        PendingFiles pending;
        add(pending, "kept.sig", "new");
        add(pending, "fresh.sig", "fresh");
        // No destructor runs: as if the process were killed.
        ::_exit(pending.size() == 2 ? 0 : 1);
        // Not reached, as _exit does not return; it gives the lambda its int result.
        return 1;
    });
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(testing_::folderSnapshot(folder_), before);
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
    // In the first row a.sig and b.sig must get their old content back. In the second they did not
    // exist, so undoing means removing them. d.sig comes after the failing output and must keep
    // its old content in both.
    const std::vector<Case> cases{
        {"every target exists", {{"a.sig", "old a"}, {"b.sig", "old b"}, {"d.sig", "old d"}}},
        {"some targets are new", {{"d.sig", "old d"}}},
    };
    for (const Case &item : cases) {
        // Both kinds of temporary file go through the same failure, since the named kind would
        // leave visible entries if it were not cleaned up.
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(item.name);
            SCOPED_TRACE(unnamed ? "unnamed" : "named");
            fs::remove_all(folder_);
            fs::create_directories(folder_);
            for (const auto &entry : item.before) {
                writeFile(folder_ / entry.first, entry.second);
            }
            PendingFiles pending;
            for (const std::string &name : outputs) {
                add(pending, name, "new " + name, unnamed);
            }
            // Created after the files were added, so the obstacle is met by the commit and not by
            // add(). The subfolder keeps it from being empty, and an empty folder is easier to
            // remove by mistake.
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
            // A failed commit also empties the batch; a caller who wants to try again has to add
            // the files anew.
            EXPECT_EQ(pending.size(), 0u);
        }
    }
}

TEST_F(PendingFilesTest, WithoutACommitTheTemporaryFilesGo)
{
    writeFile(folder_ / "kept.sig", "old");
    {
        // The inner block ends the life of the batch without a commit, and its destructor has to
        // do the cleanup.
        PendingFiles pending;
        add(pending, "kept.sig", "new");
        add(pending, "fresh.sig", "fresh");
    }
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"kept.sig", "old"}}));
}

TEST_F(PendingFilesTest, ADropRemovesTheWaitingFilesAtOnceAndLeavesNothingToCommit)
{
    // Also the files that wait under a hidden name, which a folder listing would show.
    writeFile(folder_ / "kept.sig", "old");
    PendingFiles pending;
    add(pending, "kept.sig", "new");
    add(pending, "hidden.sig", "hidden", false);
    // The two entries are kept.sig and the hidden name of the second file; the new content for
    // kept.sig waits without a name.
    ASSERT_EQ(listing().size(), 2u);
    pending.drop();
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"kept.sig", "old"}}));
    // Committing an empty batch is allowed: it neither throws nor changes the folder.
    pending.commit();
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"kept.sig", "old"}}));
}

TEST_F(PendingFilesTest, ADetachedFileStaysForItsNewOwner)
{
    fs::path temporary;
    {
        AtomicFile file(folder_ / "out.sig");
        file.write("bytes", 5);
        // After detach() the returned path belongs to the caller. The destructor at the end of
        // this block must leave the file alone, and the target itself is not created.
        temporary = file.detach();
    }
    EXPECT_EQ(readFile(temporary), "bytes");
    EXPECT_FALSE(fs::exists(folder_ / "out.sig"));
}

TEST(ReplaceRights, InAStickyFolderOnlyOwnersReplace)
{
    struct Case
    {
        const char *name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t entryOwner;
        // Stands for a process that may ignore ownership; it lifts the refusal without changing
        // any owner.
        bool actsForAnyOwner;
        bool expected;
    };

    const uid_t user = 1000;
    // Without the sticky bit, the owners do not matter. With it, user 1000 must own the entry or
    // the folder: the fourth row has 0 for both and is refused, and the fifth differs from it only
    // in the flag.
    const Case cases[] = {
        {"plain folder, another's file", 0777, 0, 0, false, true},
        {"sticky, own file", 01777, 0, user, false, true},
        {"sticky, own folder", 01777, user, 0, false, true},
        {"sticky, another's file in another's folder", 01777, 0, 0, false, false},
        {"sticky, allowed to act for any owner", 01777, 0, 0, true, true},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);

        struct stat folder
        {};

        struct stat entry
        {};

        folder.st_mode = S_IFDIR | item.folderMode;
        folder.st_uid = item.folderOwner;
        // The entry is writable by everyone in each row, so write permission on the file cannot
        // explain a refusal.
        entry.st_mode = S_IFREG | 0666;
        entry.st_uid = item.entryOwner;
        EXPECT_EQ(orvalen::plugin::detail::mayReplace(folder, entry, user, item.actsForAnyOwner),
                  item.expected);
    }
}

TEST(PendingFilesSticky, AnotherOwnersFileInAStickyFolderIsRefusedWithNothingSetAside)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to play another user beside root's file";
    }
    // A folder that user 65534 can reach, with a sticky folder in it, as /tmp is.
    const fs::path parent = fs::temp_directory_path() / fs::unique_path("sticky-%%%%%%%%");
    const fs::path sticky = parent / "shared";
    fs::create_directories(sticky);
    fs::permissions(parent, static_cast<fs::perms>(0755));
    fs::permissions(sticky, static_cast<fs::perms>(01777));
    writeFile(sticky / "mine.txt", "a document");
    ASSERT_EQ(::chown((sticky / "mine.txt").c_str(), 65534, 65534), 0);
    writeFile(sticky / "root.sig", "root's file");
    // Open to writing by all, which leaves the sticky folder as the reason why user 65534 may not
    // replace it.
    fs::permissions(sticky / "root.sig", static_cast<fs::perms>(0666));
    const auto before = testing_::folderSnapshot(sticky);

    // Runs one batch as user 65534 and reports through the exit code: 0 committed, 2 user switch
    // failed, 10 refused with EPERM for root.sig, 3 any other commit error.
    const auto attempt = [&](const std::vector<std::string> &targets) {
        return testing_::runInChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return 2;
            }
            PendingFiles pending;
            for (const std::string &name : targets) {
                AtomicFile file(sticky / name);
                file.write("new", 3);
                pending.add(file);
            }
            try {
                pending.commit();
            } catch (const PendingFiles::CommitError &error) {
                return error.code().value() == EPERM && error.target() == sticky / "root.sig" ? 10
                                                                                              : 3;
            }
            return 0;
        });
    };
    // Refused, also after an output that was put in place first, and again.
    for (const auto &targets : {std::vector<std::string>{"root.sig"},
                                std::vector<std::string>{"mine.txt.sig", "root.sig"}}) {
        const auto refused = attempt(targets);
        EXPECT_EQ(refused.exitCode, 10) << refused.errors;
        // In the second list mine.txt.sig can be written and comes first, so an equal snapshot
        // means that it was taken away again and that root's file was not moved.
        EXPECT_EQ(testing_::folderSnapshot(sticky), before);
    }
    // Without root's file the output is written.
    fs::remove(sticky / "root.sig");
    // The same user and folder succeed once root's file is gone, so the refusals above were due to
    // that file and not to the folder's mode.
    const auto written = attempt({"root.sig"});
    EXPECT_EQ(written.exitCode, 0) << written.errors;
    EXPECT_EQ(readFile(sticky / "root.sig"), "new");
    fs::remove_all(parent);
}
