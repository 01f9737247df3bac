/*
 * Checks the PIN rules of the soft token: how wrong tries lead to a lock, who can lift it, and how
 * long a login lasts. Tests drive logins through a session and watch the effect in the token
 * flags, which are read again after each step. Slot 0 allows three tries, so the order and number
 * of logins in a test matter, and an extra wrong one changes each later expectation. Where a PIN
 * changes, a key made beforehand is used for signing afterwards to show that it survived.
 */
#include "fixture.h"

namespace orvalen::plugin::softtoken::testing {

namespace {

// Masking with these three bits lets a test compare the whole user PIN state with one equality, so
// a bit that should have been cleared fails it too. Security officer bits and other token flags
// are left out.
constexpr CK_FLAGS userPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

class SoftTokenPinTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        // The final 3 is the try limit. The lock-out loops and the expected flags in the tests
        // below are counted from it.
        makeToken(0, "ESMARTToken GOST", "pins", "77", 3);
    }

    // Asks the library each time instead of keeping a value, so a call shows the counter as it
    // stands then, including tries made by another process. It needs no session and covers slot 0
    // only.
    CK_FLAGS flags()
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(library()->C_GetTokenInfo(0, &info), CKR_OK);
        return info.flags;
    }

    /// A GOST key pair on the token; the user must be logged in on `session`.
    CK_OBJECT_HANDLE makeKey(const Pkcs11Session &session)
    {
        std::vector<CK_ATTRIBUTE> publicTemplate{boolAttribute(CKA_TOKEN, true)};
        // The ID goes on the private key only, and signsWith searches for exactly this ID and
        // class.
        std::vector<CK_ATTRIBUTE> privateTemplate{boolAttribute(CKA_TOKEN, true),
                                                  bytesAttribute(CKA_ID, "key")};
        CK_MECHANISM generation{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        EXPECT_EQ(session->C_GenerateKeyPair(session.handle(),
                                             &generation,
                                             publicTemplate.data(),
                                             publicTemplate.size(),
                                             privateTemplate.data(),
                                             privateTemplate.size(),
                                             &publicKey,
                                             &privateKey),
                  CKR_OK);
        return privateKey;
    }

    /// Whether the key named "key" can sign on a session logged in with `pin`.
    bool signsWith(const std::string &pin)
    {
        // Sessions of a token share one login, so callers must close theirs first. With one still
        // logged in, login would return CKR_USER_ALREADY_LOGGED_IN and the answer would be false
        // even for the right PIN. A wrong PIN also costs a try.
        Pkcs11Session session(library(), 0);
        if (session.login(pin) != CKR_OK) {
            return false;
        }
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        const auto keys =
            session.find({ulongAttribute(CKA_CLASS, privateClass), bytesAttribute(CKA_ID, "key")});
        // CKM_GOSTR3410 signs a finished hash, here 32 bytes of filler. A 256-bit key gives a
        // signature of two 32-byte numbers, hence 64.
        return keys.size() == 1
               && session.sign(CKM_GOSTR3410, keys[0], std::string(32, 'h')).size() == 64;
    }
};

// With three tries the flags go from none to COUNT_LOW, then COUNT_LOW with FINAL_TRY, then LOCKED
// alone. The last step drops the two warning bits instead of adding to them.
TEST_F(SoftTokenPinTest, WrongPinsCountDownToLockOutAndTheFlagsFollow)
{
    Pkcs11Session session(library(), 0);
    EXPECT_EQ(flags() & userPinFlags, 0u);
    EXPECT_EQ(session.login("00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW);
    // An empty PIN is not rejected as a bad argument: it uses up the second try like any other
    // wrong one.
    EXPECT_EQ(session.login(""), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(session.login("1234567"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_LOCKED);
    // Locked: even the right PIN is refused, and no try is used up.
    EXPECT_EQ(session.login(userPin), CKR_PIN_LOCKED);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_LOCKED);

    // The counter lives in the token's file: a restarted client sees the token locked.
    unload();
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_LOCKED);
    Pkcs11Session again(library(), 0);
    EXPECT_EQ(again.login(userPin), CKR_PIN_LOCKED);
}

TEST_F(SoftTokenPinTest, ProcessesSharingTheTokenShareItsCounters)
{
    // The library is loaded and the flags are read before the other process runs, so a count
    // remembered from that moment would fail the checks below.
    auto &module = library();
    EXPECT_EQ(flags() & userPinFlags, 0u);
    // Another process (the admin command) spends two tries.
    for (int i = 0; i < 2; ++i) {
        admin({"generate-key", "--slot", "0", "--type", "gost2012-256"}, "wrong-pin\n", 1);
    }
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    Pkcs11Session session(module, 0);
    // Two tries spent by the command and one here make three, so this login locks the token
    // although this process has failed only once.
    EXPECT_EQ(session.login("wrong-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_LOCKED);
    // The right PIN now meets the same refusal in the command, so the lock set here holds for the
    // other process as well.
    admin(
        {"generate-key", "--slot", "0", "--type", "gost2012-256"}, std::string(userPin) + "\n", 1);
}

// Two wrong tries leave one, the last point at which the right PIN can still clear the counter.
// Stopping after a single wrong try would not cover the FINAL_TRY bit.
TEST_F(SoftTokenPinTest, TheRightPinResetsTheCounter)
{
    Pkcs11Session session(library(), 0);
    EXPECT_EQ(session.login("bad-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(session.login("bad-pin"), CKR_PIN_INCORRECT);
    EXPECT_NE(flags() & CKF_USER_PIN_FINAL_TRY, 0u);
    EXPECT_EQ(session.login(userPin), CKR_OK);
    EXPECT_EQ(flags() & userPinFlags, 0u);
    // A repeated login is refused because of the login state and not because of the PIN.
    EXPECT_EQ(session.login(userPin), CKR_USER_ALREADY_LOGGED_IN);
    CK_SESSION_INFO info;
    ASSERT_EQ(session->C_GetSessionInfo(session.handle(), &info), CKR_OK);
    // The session was opened read-write by default, so a user login puts it in the read-write user
    // state.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

// The key is made under the first PIN, which is then locked and replaced by the security officer.
// Signing with the new PIN shows that the key did not depend on the old PIN staying in place.
TEST_F(SoftTokenPinTest, TheSecurityOfficerUnlocksTheUserPinAndTheKeysStayUsable)
{
    {
        Pkcs11Session session(library(), 0);
        ASSERT_EQ(session.login(userPin), CKR_OK);
        makeKey(session);
    }
    {
        Pkcs11Session session(library(), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(session.login("wrong"), CKR_PIN_INCORRECT);
        }
        EXPECT_EQ(session.login(userPin), CKR_PIN_LOCKED);
        // The officer can log in while the user PIN is locked, since the two PINs are counted
        // apart. Until this login ends, a user login is refused for that reason and no longer
        // because of the lock.
        EXPECT_EQ(session.login(soPin, CKU_SO), CKR_OK);
        EXPECT_EQ(session.login(userPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        std::string fresh = "new-user-pin";
        std::string tooShort = "123";
        // Three characters are below the accepted length. The refusal must leave the officer
        // logged in, because the next call sets the valid PIN in the same session.
        EXPECT_EQ(session->C_InitPIN(session.handle(),
                                     reinterpret_cast<CK_UTF8CHAR *>(tooShort.data()),
                                     tooShort.size()),
                  CKR_PIN_LEN_RANGE);
        ASSERT_EQ(session->C_InitPIN(session.handle(),
                                     reinterpret_cast<CK_UTF8CHAR *>(fresh.data()),
                                     fresh.size()),
                  CKR_OK);
        // Setting a new PIN also clears the lock and both warning bits.
        EXPECT_EQ(flags() & userPinFlags, 0u);
    }
    // The block above had to close its session first, or the officer's login would block these.
    // The old PIN costs one of the three new tries, then the right one succeeds.
    EXPECT_FALSE(signsWith(userPin));
    EXPECT_TRUE(signsWith("new-user-pin"));
}

// Changing the PIN goes through the same counter as a login: a wrong old PIN costs a try although
// the user is already logged in, and the right old PIN clears the count. The key is made before
// the change, so signing afterwards shows that it was kept.
TEST_F(SoftTokenPinTest, SetPinChecksTheOldPinAndKeepsTheKeys)
{
    {
        Pkcs11Session session(library(), 0);
        ASSERT_EQ(session.login(userPin), CKR_OK);
        makeKey(session);
        std::string wrongOld = "not-the-pin";
        std::string fresh = "changed-pin";
        EXPECT_EQ(session->C_SetPIN(session.handle(),
                                    reinterpret_cast<CK_UTF8CHAR *>(wrongOld.data()),
                                    wrongOld.size(),
                                    reinterpret_cast<CK_UTF8CHAR *>(fresh.data()),
                                    fresh.size()),
                  CKR_PIN_INCORRECT);
        EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW);
        std::string old = userPin;
        EXPECT_EQ(session->C_SetPIN(session.handle(),
                                    reinterpret_cast<CK_UTF8CHAR *>(old.data()),
                                    old.size(),
                                    reinterpret_cast<CK_UTF8CHAR *>(fresh.data()),
                                    fresh.size()),
                  CKR_OK);
        EXPECT_EQ(flags() & userPinFlags, 0u);
    }
    EXPECT_FALSE(signsWith(userPin));
    EXPECT_TRUE(signsWith("changed-pin"));
}

TEST_F(SoftTokenPinTest, LogoutAndClosingTheLastSessionEndTheLogin)
{
    auto &module = library();
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    {
        Pkcs11Session first(module, 0);
        ASSERT_EQ(first.login(userPin), CKR_OK);
        makeKey(first);
        Pkcs11Session second(module, 0, false);
        // The login belongs to the token, so every session of the application shares it.
        EXPECT_EQ(second.find({ulongAttribute(CKA_CLASS, privateClass)}).size(), 1u);
        // Logging out through the second session, which never logged in itself, ends the login for
        // the first one too. Its search then finds no private key, and its own logout has nothing
        // left to end.
        ASSERT_EQ(second->C_Logout(second.handle()), CKR_OK);
        EXPECT_TRUE(first.find({ulongAttribute(CKA_CLASS, privateClass)}).empty());
        EXPECT_EQ(first->C_Logout(first.handle()), CKR_USER_NOT_LOGGED_IN);
        // Logged in again so that the block ends with an active login. What ends it now is the
        // closing of both sessions, not a logout.
        ASSERT_EQ(first.login(userPin), CKR_OK);
    }
    Pkcs11Session later(module, 0);
    EXPECT_TRUE(later.find({ulongAttribute(CKA_CLASS, privateClass)}).empty());
    CK_SESSION_INFO info;
    ASSERT_EQ(later->C_GetSessionInfo(later.handle(), &info), CKR_OK);
    // The new session is read-write but public, so nothing of the earlier login was carried over.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

// The officer's PIN has the same limit of three tries, and once locked it refuses even the right
// value. The user can still log in afterwards.
TEST_F(SoftTokenPinTest, TheSecurityOfficerPinLocksItselfOutToo)
{
    Pkcs11Session session(library(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(session.login("wrong-so", CKU_SO), CKR_PIN_INCORRECT);
    }
    EXPECT_NE(flags() & CKF_SO_PIN_LOCKED, 0u);
    EXPECT_EQ(session.login(soPin, CKU_SO), CKR_PIN_LOCKED);
    // The user PIN has its own counter.
    EXPECT_EQ(flags() & userPinFlags, 0u);
    EXPECT_EQ(session.login(userPin), CKR_OK);
}

TEST_F(SoftTokenPinTest, TheSecurityOfficerNeedsReadWriteSessionsOnly)
{
    auto &module = library();
    Pkcs11Session readOnly(module, 0, false);
    // PKCS #11 has no read-only state for the officer, so an open read-only session is enough to
    // refuse the login, even with the right PIN.
    EXPECT_EQ(readOnly.login(soPin, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
    // 7 is none of the user types that PKCS #11 defines, so the type is refused although the PIN
    // is right.
    EXPECT_EQ(readOnly.login(userPin, 7), CKR_USER_TYPE_INVALID);
    // A null pointer with a length of 4 contradicts itself and is a bad argument, unlike the null
    // PIN with length 0 tested below.
    EXPECT_EQ(readOnly->C_Login(readOnly.handle(), CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
}

TEST_F(SoftTokenPinTest, ANullPinLogsInOnlyOnAPinPadTokenAndElsewhereCountsAWrongTry)
{
    // A second token goes into slot 1 with a protected authentication path, while slot 0 keeps the
    // ordinary one. The same null login can then be compared on both. The input holds the
    // officer's PIN first and the user's PIN second.
    admin({"init-token",
           "--slot",
           "1",
           "--model",
           "Rutoken PINPad",
           "--label",
           "pad",
           "--serial",
           "78",
           "--max-tries",
           "3",
           "--protected-path"},
          std::string(soPin) + "\n" + userPin + "\n");
    CK_TOKEN_INFO info;
    ASSERT_EQ(library()->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
    EXPECT_EQ(flags() & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);

    {
        Pkcs11Session pad(library(), 1);
        // Null with length 0 is how PKCS #11 asks for the PIN to be entered on the device itself.
        EXPECT_EQ(pad->C_Login(pad.handle(), CKU_USER, nullptr, 0), CKR_OK);
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        // The PIN pad's login opens the keys: a key made now signs after a PIN login too.
        CK_MECHANISM generation{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> publicTemplate{boolAttribute(CKA_TOKEN, true)};
        std::vector<CK_ATTRIBUTE> privateTemplate{boolAttribute(CKA_TOKEN, true)};
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        ASSERT_EQ(pad->C_GenerateKeyPair(pad.handle(),
                                         &generation,
                                         publicTemplate.data(),
                                         publicTemplate.size(),
                                         privateTemplate.data(),
                                         privateTemplate.size(),
                                         &publicKey,
                                         &privateKey),
                  CKR_OK);
        EXPECT_EQ(pad.sign(CKM_GOSTR3410, privateKey, std::string(32, 'h')).size(), 64u);
        EXPECT_EQ(pad.find({ulongAttribute(CKA_CLASS, privateClass)}).size(), 1u);
    }
    {
        // The previous session has closed and its login ended with it, so this PIN login stands on
        // its own. It has to open the key that was made under the null login.
        Pkcs11Session pad(library(), 1);
        ASSERT_EQ(pad.login(userPin), CKR_OK);
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        const auto keys = pad.find({ulongAttribute(CKA_CLASS, privateClass)});
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(pad.sign(CKM_GOSTR3410, keys[0], std::string(32, 'h')).size(), 64u);
    }

    // Elsewhere a null PIN and an empty PIN are wrong tries, shown by the token's flags.
    Pkcs11Session session(library(), 0);
    // On the token without a PIN pad, a null PIN is a wrong PIN and leaves two tries.
    EXPECT_EQ(session->C_Login(session.handle(), CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW);
    std::string empty;
    EXPECT_EQ(session->C_Login(
                  session.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(empty.data()), 0),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    // Bad arguments are refused before anything is counted. Two tries are already gone, so
    // counting this one would have locked the token, and the unchanged flags show that it was not.
    EXPECT_EQ(session->C_Login(session.handle(), CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(flags() & userPinFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
}

// Unlike C_InitPIN, the unlock command keeps the user's PIN: the value that was refused as locked
// is accepted again afterwards. The session stays open throughout, so it has to notice what the
// command changed.
TEST_F(SoftTokenPinTest, UnlockWithTheSoPinLetsTheRightPinLogInAgain)
{
    Pkcs11Session session(library(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(session.login("00000000"), CKR_PIN_INCORRECT);
    }
    EXPECT_EQ(session.login(userPin), CKR_PIN_LOCKED);

    // A wrong SO PIN is refused and counted, and the lock stays.
    admin({"unlock", "--slot", "0"}, "11111111\n", 1);
    // The mask adds the officer's low-count bit, so one comparison shows both that the wrong
    // officer PIN was counted and that the user PIN is still locked.
    EXPECT_EQ(flags() & (userPinFlags | CKF_SO_PIN_COUNT_LOW),
              CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(session.login(userPin), CKR_PIN_LOCKED);

    admin({"unlock", "--slot", "0"}, std::string(soPin) + "\n");
    // The right officer PIN clears the user's lock and also the officer's own count.
    EXPECT_EQ(flags() & (userPinFlags | CKF_SO_PIN_COUNT_LOW), 0u);
    EXPECT_EQ(session.login(userPin), CKR_OK);
    // No token was made in slot 5, so even the right officer PIN cannot succeed there.
    admin({"unlock", "--slot", "5"}, std::string(soPin) + "\n", 1);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
