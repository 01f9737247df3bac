/*
 * Runs the PKCS#11 wrapper against real shared libraries: copies of the soft token under vendors'
 * file names, and files that cannot serve as a library. A usable library is initialized first, and
 * its results come back as plain CK_RV values for the caller to judge. An unusable one raises a
 * CryptoException from each call tried. The last test follows results on to their fatal flag and
 * error code.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "fake_token.h"
#include "softtoken/tests/fixture.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using cryptoki::testing::TestCryptoki;
namespace fs = boost::filesystem;

namespace {

constexpr CK_MECHANISM_TYPE gost2012Signature = 0x1201;

class CryptokiTest : public softtoken::testing::SoftTokenTest
{
protected:
    /// A copy of the soft token named like a vendor's library: it presents that vendor's
    /// tokens only.
    std::string vendorCopy(const std::string &name)
    {
        // The file name decides which tokens the copy presents, so the name passed in is part of
        // the test's setup. An existing copy is overwritten.
        const std::string path = work() + "/" + name;
        fs::copy_file(SOFTTOKEN_MODULE, path, fs::copy_options::overwrite_existing);
        return path;
    }
};

TEST_F(CryptokiTest, LoadsAVendorCopyByAbsolutePathAndSeesOnlyItsTokens)
{
    // Two vendors' tokens sit in slots 1 and 2; only slot 1 may show up through the Rutoken
    // library below.
    makeToken(1, "Rutoken ECP", "first", "1001");
    makeToken(2, "JaCarta GOST 2.0", "second", "2002");
    const std::string path = vendorCopy("librtpkcs11ecp.so");

    TestCryptoki library(path);
    EXPECT_EQ(library.libraryPath(), path);
    ASSERT_EQ(library.initialize(nullptr), CKR_OK);
    // The second call reaches the library and its refusal is returned as a result, not thrown.
    EXPECT_EQ(library.initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

    std::vector<CK_SLOT_ID> slots;
    ASSERT_EQ(library.slotList(CK_TRUE, slots), CKR_OK);
    EXPECT_EQ(slots, std::vector<CK_SLOT_ID>{1});

    std::vector<CK_MECHANISM_TYPE> mechanisms;
    ASSERT_EQ(library.mechanismList(1, mechanisms), CKR_OK);
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), gost2012Signature), mechanisms.end());
    EXPECT_EQ(library.finalize(nullptr), CKR_OK);
}

TEST_F(CryptokiTest, InitializeAndFinalizePassANullArgumentWhateverTheyAreGiven)
{
    // A conforming library refuses arguments whose reserved pointer is set.
    CK_C_INITIALIZE_ARGS refused{};
    // Any non-null value would do; the structure's own address is simply one at hand. If the
    // wrapper passed the argument on, initialize would return an error.
    refused.pReserved = &refused;
    TestCryptoki library(vendorCopy("libplugin_softtoken.so"));
    EXPECT_EQ(library.initialize(&refused), CKR_OK);
    EXPECT_EQ(library.finalize(&refused), CKR_OK);
}

TEST_F(CryptokiTest, ListsLeaveTheVectorAloneWhenEmptyOrFailing)
{
    TestCryptoki library(vendorCopy("libplugin_softtoken.so"));
    // Values that no slot here has, so a cleared or partly written vector would be noticed.
    const std::vector<CK_SLOT_ID> sentinel{77, 78};

    std::vector<CK_SLOT_ID> slots = sentinel;
    // Called before initialize on purpose, to get a failing result.
    EXPECT_EQ(library.slotList(CK_TRUE, slots), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(slots, sentinel);

    ASSERT_EQ(library.initialize(nullptr), CKR_OK);
    EXPECT_EQ(library.slotList(CK_TRUE, slots), CKR_OK);
    // Success with nothing to list also leaves the old contents, so a caller must start with an
    // empty vector to tell "no tokens" from old data.
    EXPECT_EQ(slots, sentinel) << "no token is present";

    std::vector<CK_MECHANISM_TYPE> mechanisms{5};
    EXPECT_EQ(library.mechanismList(999, mechanisms), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(mechanisms, std::vector<CK_MECHANISM_TYPE>{5});
    library.finalize(nullptr);
}

TEST_F(CryptokiTest, UnusableLibrariesRaise30043WithTheVendorMessageOnEveryCall)
{
    const std::string text = writeFile("not-a-library.so", "plain text\n");

    struct Case
    {
        const char *name;
        std::string path;
        // Whether the file could be loaded at all. A library without C_GetFunctionList does load
        // and reports its path, yet its calls fail like those of a missing file.
        bool loaded;
    };

    const std::vector<Case> cases{
        {"missing file", work() + "/missing.so", false},
        {"relative path", "libplugin_softtoken.so", false},
        {"not a shared library", text, false},
        {"no C_GetFunctionList", NO_FUNCTION_LIST_LIBRARY, true},
    };
    // Calls of different kinds, so that the refusal is not tied to initialize having been called
    // first.
    const std::vector<std::function<void(cryptoki::ICryptoki &)>> calls{
        [](cryptoki::ICryptoki &l) { l.initialize(nullptr); },
        [](cryptoki::ICryptoki &l) {
            CK_SESSION_HANDLE session = 0;
            l.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        },
        [](cryptoki::ICryptoki &l) {
            std::vector<CK_SLOT_ID> slots;
            l.slotList(CK_TRUE, slots);
        },
        [](cryptoki::ICryptoki &l) { l.functions(); },
    };
    for (const auto &c : cases) {
        // Construction must not throw even for a missing file; the failure shows only when a call
        // is made. The second argument is the vendor text that the exception carries.
        TestCryptoki library(c.path, "RuToken");
        EXPECT_EQ(!library.libraryPath().empty(), c.loaded) << c.name;
        // All calls go to the same object, so the error has to be raised again each time and not
        // just on first use.
        for (const auto &call : calls) {
            try {
                call(library);
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const crypto::exception::CryptoException &error) {
                EXPECT_EQ(error.code().value(), 30043) << c.name;
                const auto *vendor = boost::get_error_info<crypto::exception::Message_>(error);
                // Asserted because the next line dereferences the pointer, which is null when no
                // message was attached.
                ASSERT_TRUE(vendor) << c.name;
                EXPECT_EQ(*vendor, "RuToken") << c.name;
            }
        }
    }
}

TEST_F(CryptokiTest, ResultsComeBackUnchangedAndMapToCryptokiCodes)
{
    makeToken(3, "Rutoken ECP", "codes", "3003");
    TestCryptoki library(vendorCopy("librtpkcs11ecp.so"));
    ASSERT_EQ(library.initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        library.openSession(3, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    // A std::string and not a literal, because login takes a pointer to non-const characters.
    std::string wrongPin = "00000000";
    CK_OBJECT_HANDLE objects[4];
    CK_ULONG found = 0;
    CK_SESSION_HANDLE other = 0;

    // Each case pairs a call with the raw result, whether isFatalError stops on it, and the code
    // made from it: CKR_SESSION_HANDLE_INVALID is 0xB3, or 179, so its code is 40179.
    struct Case
    {
        const char *name;
        std::function<CK_RV()> call;
        CK_RV rv;
        bool fatal;
        int code;
    };

    const std::vector<Case> cases{
        {"wrong PIN",
         [&] {
             return library.login(session,
                                  CKU_USER,
                                  reinterpret_cast<CK_UTF8CHAR *>(wrongPin.data()),
                                  static_cast<CK_ULONG>(wrongPin.size()));
         },
         CKR_PIN_INCORRECT,
         true,
         40160},
        {"search not started",
         [&] { return library.findObjects(session, objects, 4, &found); },
         CKR_OPERATION_NOT_INITIALIZED,
         true,
         40145},
        {"unknown slot",
         [&] { return library.openSession(42, CKF_SERIAL_SESSION, nullptr, nullptr, &other); },
         CKR_SLOT_ID_INVALID,
         false,
         40003},
        {"closed session",
         [&] { return library.logout(0xDEAD); },
         CKR_SESSION_HANDLE_INVALID,
         false,
         40179},
    };
    for (const auto &c : cases) {
        // The calls run only here, in table order, on the one session opened above. They capture
        // it by reference, so it has to stay open until the loop is done.
        const CK_RV rv = c.call();
        EXPECT_EQ(rv, c.rv) << c.name;
        EXPECT_EQ(cryptoki::isFatalError(rv), c.fatal) << c.name;
        const cryptoki::exception::CryptokiException error(cryptoki::errorCode(rv));
        EXPECT_EQ(error.code().value(), c.code) << c.name;
        EXPECT_STREQ(error.code().category().name(), "Cryptoki") << c.name;
    }
    EXPECT_EQ(library.closeSession(session), CKR_OK);
    library.finalize(nullptr);
}

} // namespace
