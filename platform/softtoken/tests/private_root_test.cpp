#include "fixture.h"
#include "testing/folder_snapshot.h"

#include <boost/filesystem/operations.hpp>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::softtoken::testing {

namespace {

class SoftTokenPrivateRootTest : public SoftTokenTest
{
protected:
    /// C_Initialize of a fresh copy of the module, and the slots it lists when it succeeds.
    CK_RV initialize(std::vector<CK_SLOT_ID> &slots)
    {
        CK_RV rv = CKR_OK;
        Pkcs11Library library(
            moduleCopy("libcopy" + std::to_string(copies_++) + ".so"), nullptr, rv);
        if (rv == CKR_OK) {
            slots = library.slots();
        }
        return rv;
    }

    /// Nothing of the tokens is read and nothing is written: C_Initialize answers
    /// CKR_GENERAL_ERROR, its trace line names the root's state, and the admin command
    /// refuses to list or make tokens.
    void expectRefused(const fs::path &real, const std::string &state, const std::string &what)
    {
        const auto before = plugin::testing::folderSnapshot(real);
        const std::string trace = work() + "/trace-" + std::to_string(copies_);
        traceTo(trace);
        std::vector<CK_SLOT_ID> slots;
        EXPECT_EQ(initialize(slots), CKR_GENERAL_ERROR) << what;
        ::unsetenv(SOFTTOKEN_TRACE_VARIABLE);
        std::string traced;
        for (const auto &line : lines(trace)) {
            traced += line + "\n";
        }
        EXPECT_NE(traced.find(" C_Initialize args=0x0 root=" + state + " rv=0x5\n"),
                  std::string::npos)
            << traced;
        EXPECT_NE(admin({"list"}, {}, 1).find("is not private"), std::string::npos) << what;
        admin({"init-token",
               "--slot",
               "7",
               "--model",
               "Rutoken ECP",
               "--label",
               "Mine",
               "--serial",
               "7"},
              std::string(soPin) + "\n" + userPin + "\n",
              1);
        EXPECT_EQ(plugin::testing::folderSnapshot(real), before) << what << ": something changed";
    }

    void expectListed(const std::string &what)
    {
        std::vector<CK_SLOT_ID> slots;
        EXPECT_EQ(initialize(slots), CKR_OK) << what;
        EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0})) << what;
    }

    int copies_ = 0;
};

} // namespace

// A root that another user filled, or could fill, presents none of its tokens; put right,
// the same root lists its own again.
TEST_F(SoftTokenPrivateRootTest, ARootOthersCouldFillIsRefused)
{
    const bool superuser = ::geteuid() == 0;

    struct Case
    {
        const char *what;
        const char *state;
        bool needsRoot;
        std::function<void(const fs::path &)> spoil;
        std::function<void(const fs::path &)> mend;
    };

    const Case cases[] = {
        {"world-writable, filled by another user",
         "other-owner",
         true,
         [](const fs::path &folder) {
             ASSERT_TRUE(plugin::testing::giveTree(folder, 65534));
             ::chmod(folder.c_str(), 0777);
         },
         [](const fs::path &folder) {
             ASSERT_TRUE(plugin::testing::giveTree(folder, ::geteuid()));
             ::chmod(folder.c_str(), 0700);
         }},
        {"another user's",
         "other-owner",
         true,
         [](const fs::path &folder) { ASSERT_TRUE(plugin::testing::giveTree(folder, 65534)); },
         [](const fs::path &folder) {
             ASSERT_TRUE(plugin::testing::giveTree(folder, ::geteuid()));
         }},
        {"world-writable",
         "others-write",
         false,
         [](const fs::path &folder) { ::chmod(folder.c_str(), 0777); },
         [](const fs::path &folder) { ::chmod(folder.c_str(), 0700); }},
        {"group-writable slots",
         "others-write",
         false,
         [](const fs::path &folder) { ::chmod((folder / "slots").c_str(), 0770); },
         [](const fs::path &folder) { ::chmod((folder / "slots").c_str(), 0700); }},
    };
    makeToken(0, "Rutoken ECP", "Planted", "1001");
    expectListed("private");
    for (const Case &c : cases) {
        if (c.needsRoot && !superuser) {
            continue;
        }
        c.spoil(root());
        expectRefused(root(), c.state, c.what);
        c.mend(root());
        expectListed(std::string(c.what) + ", mended");
    }
}

TEST_F(SoftTokenPrivateRootTest, ARootThatIsALinkIsNotFollowed)
{
    makeToken(0, "Rutoken ECP", "Planted", "1001");
    const fs::path target = work() + "/elsewhere";
    fs::rename(root(), target);
    if (::geteuid() == 0) {
        ASSERT_TRUE(plugin::testing::giveTree(target, 65534));
    }
    fs::create_symlink(target, root());
    expectRefused(target, "link", "a link");
}

// Below a private root, a slot folder that others may write is not a token of this user:
// the other slots are listed, that one is not, and nothing is written into it.
TEST_F(SoftTokenPrivateRootTest, ASlotFolderOthersCouldFillIsNotListed)
{
    makeToken(0, "Rutoken ECP", "Mine", "1001");
    makeToken(1, "Rutoken ECP", "Planted", "1002");
    const fs::path planted = fs::path(root()) / "slots" / "1";
    ::chmod(planted.c_str(), 0777);
    const auto before = plugin::testing::folderSnapshot(planted);
    expectListed("a world-writable slot");
    admin({"generate-key", "--slot", "1", "--type", "gost2012-256", "--id", "k"},
          std::string(userPin) + "\n",
          1);
    EXPECT_EQ(plugin::testing::folderSnapshot(planted), before);
}

// A root refused after C_Initialize: the slot list answers CKR_GENERAL_ERROR and no token.
TEST_F(SoftTokenPrivateRootTest, ARootRefusedWhileInitialisedListsNoSlot)
{
    makeToken(0, "Rutoken ECP", "Mine", "1001");
    CK_RV rv = CKR_OK;
    Pkcs11Library library(moduleCopy("libwhile.so"), nullptr, rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(library.slots(), (std::vector<CK_SLOT_ID>{0}));
    ::chmod(root().c_str(), 0777);
    CK_ULONG count = 9;
    EXPECT_EQ(library->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_GENERAL_ERROR);
    ::chmod(root().c_str(), 0700);
    EXPECT_EQ(library.slots(), (std::vector<CK_SLOT_ID>{0}));
}

// A fresh root and each level the soft token makes in it is mode 0700.
TEST_F(SoftTokenPrivateRootTest, AFreshRootIsMadePrivate)
{
    makeToken(0, "Rutoken ECP", "Mine", "1001");
    for (const std::string level : {"", "/slots", "/slots/0", "/slots/0/objects"}) {
        struct stat info
        {};

        ASSERT_EQ(::lstat((root() + level).c_str(), &info), 0) << level;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << level;
    }
}

} // namespace orvalen::plugin::softtoken::testing
