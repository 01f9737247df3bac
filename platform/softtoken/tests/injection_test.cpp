/*
 * Drives the module through a text file of injected results, where a line names a library file or
 * *, a function, a result and optionally a count and a slot. The tests write the file, make calls
 * and compare the answers, and some then look at the file or the trace to see what the module did
 * with the lines. Order matters: where a test needs real set-up calls, it loads the module and
 * opens its session before it writes the line.
 */
#include "fixture.h"

#include <cstring>

namespace orvalen::plugin::softtoken::testing {

namespace {

class SoftTokenInjectionTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        makeToken(0, "Rutoken ECP", "r", "1");
        makeToken(1, "JaCarta GOST 2.0", "j", "2");
        makeToken(2, "ESMARTToken GOST", "e", "3");
        injection_ = work() + "/inject.txt";
        // The variable is set after the tokens exist, so the admin runs above have no injection to
        // obey. The file itself does not exist until the first inject().
        injectFrom(injection_);
    }

    // Replaces the whole file, so lines from an earlier call are gone, used up or not. The name
    // must match the one in injection_.
    void inject(const std::string &lines) const { writeFile("inject.txt", lines); }

    std::string injection_;
};

TEST_F(SoftTokenInjectionTest, InitializeFailsOnlyOnTheNamedCopy)
{
    inject("librtpkcs11ecp.so C_Initialize 0xE0\n");
    const std::vector<std::pair<std::string, CK_RV>> cases{{"librtpkcs11ecp.so", 0xE0},
                                                           {"libjcPKCS11-2.so", CKR_OK},
                                                           {"libisbc_pkcs11_main.so", CKR_OK}};
    for (const auto &[name, expected] : cases) {
        // Starts as a value that none of the cases expects, so a constructor that leaves it alone
        // fails the check.
        CK_RV initialized = CKR_GENERAL_ERROR;
        Pkcs11Library copy(moduleCopy(name), nullptr, initialized);
        EXPECT_EQ(initialized, expected) << name;
    }
}

TEST_F(SoftTokenInjectionTest, EachCallAnswersWhatWasInjected)
{
    struct Case
    {
        const char *line;
        CK_RV expected;
        /// Makes the call on a session of slot 0 with the user logged in or not.
        CK_RV (*call)(const Pkcs11Session &);
    };

    const std::vector<Case> cases{
        {"* C_GetTokenInfo 0x32",
         CKR_DEVICE_REMOVED,
         [](const Pkcs11Session &s) {
             CK_TOKEN_INFO info;
             return s->C_GetTokenInfo(0, &info);
         }},
        {"* C_Login 0xA4", CKR_PIN_LOCKED, [](const Pkcs11Session &s) { return s.login(userPin); }},
        {"* C_OpenSession 0x30",
         CKR_DEVICE_ERROR,
         [](const Pkcs11Session &s) {
             CK_SESSION_HANDLE handle = 0;
             return s->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
         }},
        {"* C_GetMechanismList 0x5",
         CKR_GENERAL_ERROR,
         [](const Pkcs11Session &s) {
             CK_ULONG count = 0;
             return s->C_GetMechanismList(0, nullptr, &count);
         }},
        // Decimal results and other libraries' lines.
        {"libjcPKCS11-2.so C_GetMechanismList 5\n* C_GetSlotInfo 50",
         CKR_DEVICE_REMOVED,
         [](const Pkcs11Session &s) {
             CK_SLOT_INFO info;
             return s->C_GetSlotInfo(0, &info);
         }},
        // Malformed lines are ignored and the call runs.
        {"* C_Login\n* C_Login 0xZZ\n* C_Login -1\n* C_Login 0x5 x\n* Login 0x5\n"
         "* C_Login 0x5 1 2\n# * C_Login 0x5",
         CKR_OK,
         [](const Pkcs11Session &s) { return s.login(userPin); }},
    };
    const std::string trace = work() + "/trace.log";
    traceTo(trace);
    for (const auto &c : cases) {
        // Loading the module and opening the session must succeed for real, so the line goes in
        // afterwards. Otherwise the C_OpenSession case would already fail in the set-up.
        inject("");
        Pkcs11Library loaded(moduleCopy("librtpkcs11ecp.so"));
        ASSERT_TRUE(loaded.loaded());
        Pkcs11Session session(loaded, 0);
        inject(std::string(c.line) + "\n");
        EXPECT_EQ(c.call(session), c.expected) << c.line;
        // The row that expects CKR_OK really logs in, and PKCS#11 answers a second login with
        // CKR_USER_ALREADY_LOGGED_IN, so it is called once.
        if (c.expected != CKR_OK) {
            // Injected lines hold until they are taken away.
            EXPECT_EQ(c.call(session), c.expected) << c.line;
        }
        // Emptied before session and loaded are destroyed at the end of the loop body, so closing
        // them runs without injection.
        inject("");
    }
    EXPECT_NE(readFile(trace).find(" ignored-injection-lines=1,2,3,4,5,6 rv=0x0"),
              std::string::npos);
    EXPECT_NE(readFile(trace).find("C_GetTokenInfo slot=0 rv=0x32 injected"), std::string::npos);
}

TEST_F(SoftTokenInjectionTest, ACountOfOneFailsOneCallAndTheNextSucceeds)
{
    Pkcs11Library loaded(moduleCopy("librtpkcs11ecp.so"));
    Pkcs11Session session(loaded, 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    // The key is made by another process while this session is open and logged in, and the search
    // below has to find it.
    admin({"generate-key", "--slot", "0", "--type", "gost2012-256", "--id", "k"},
          std::string(userPin) + "\n");
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    const auto keys = session.find({ulongAttribute(CKA_CLASS, privateClass)});
    ASSERT_EQ(keys.size(), 1u);

    inject("# one failure\n* C_Sign 0x6 1\n");
    CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(session->C_SignInit(session.handle(), &mechanism, keys[0]), CKR_OK);
    std::string digest(32, 'd');
    unsigned char signature[64];
    // The fill pattern makes a write to the buffer visible after the injected failure.
    std::memset(signature, 0xAA, sizeof signature);
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(session->C_Sign(session.handle(),
                              reinterpret_cast<CK_BYTE *>(digest.data()),
                              digest.size(),
                              signature,
                              &length),
              CKR_FUNCTION_FAILED);
    // Nothing was signed or written, and the line is spent.
    EXPECT_EQ(length, sizeof signature);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(signature), sizeof signature),
              std::string(64, '\xAA'));
    EXPECT_EQ(readFile(injection_), "# one failure\n* C_Sign 0x6 0\n");
    // The operation did not run, so it is still active and signs now.
    EXPECT_EQ(session->C_Sign(session.handle(),
                              reinterpret_cast<CK_BYTE *>(digest.data()),
                              digest.size(),
                              signature,
                              &length),
              CKR_OK);
    EXPECT_EQ(length, 64u);

    // A count above one counts down through the file.
    inject("* C_GetTokenInfo 0x30 2\n");
    CK_TOKEN_INFO info;
    EXPECT_EQ(loaded->C_GetTokenInfo(0, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(readFile(injection_), "* C_GetTokenInfo 0x30 1\n");
    EXPECT_EQ(loaded->C_GetTokenInfo(0, &info), CKR_DEVICE_ERROR);
    // Two failures took the count from 2 to 1 to 0, so the third call reaches the token.
    EXPECT_EQ(loaded->C_GetTokenInfo(0, &info), CKR_OK);
}

TEST_F(SoftTokenInjectionTest, ALineNamingASlotAnswersOnlyThatSlotsCalls)
{
    Pkcs11Library loaded(moduleCopy("libplugin_softtoken.so"));
    ASSERT_TRUE(loaded.loaded());
    const std::string trace = work() + "/trace.log";
    traceTo(trace);
    inject("* C_GetTokenInfo 0xE0 slot=1\n"
           "* C_OpenSession 0x30 1 slot=2\n"
           "* C_GetTokenInfo 0x5 slot=x\n* C_GetTokenInfo 0x5 slot=\n"
           "* C_GetTokenInfo 0x5 slot=0 slot=2\n* C_GetTokenInfo 0x5 slot=0 1 2\n");
    CK_TOKEN_INFO info;
    EXPECT_EQ(loaded->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(loaded->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(loaded->C_GetTokenInfo(2, &info), CKR_OK);
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(loaded->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
    EXPECT_EQ(loaded->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &handle),
              CKR_DEVICE_ERROR);
    EXPECT_NE(readFile(injection_).find("* C_OpenSession 0x30 0 slot=2\n"), std::string::npos);
    EXPECT_EQ(loaded->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
    // A call that names no slot never matches a line that names one.
    inject("* C_Finalize 0x30 slot=0\n");
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    EXPECT_EQ(loaded->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_NE(readFile(trace).find(" ignored-injection-lines=3,4,5,6 rv=0x0"), std::string::npos);
    inject("");
}

TEST_F(SoftTokenInjectionTest, AnUnreadableInjectionFileChangesNothing)
{
    // A folder, a missing file and /dev/zero, which has neither a line end nor an end of file, so
    // reading it without a limit would not finish. Loading must still succeed and show the three
    // tokens from SetUp.
    for (const std::string &path : {work(), work() + "/missing.txt", std::string("/dev/zero")}) {
        injectFrom(path);
        Pkcs11Library loaded(SOFTTOKEN_MODULE);
        ASSERT_TRUE(loaded.loaded()) << path;
        EXPECT_EQ(loaded.slots().size(), 3u) << path;
    }
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
