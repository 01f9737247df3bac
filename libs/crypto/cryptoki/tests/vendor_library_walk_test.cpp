/*
 * Checks how a walk over several vendors' modules treats those whose library is missing, unusable
 * or failing. `SetUp` replaces the crypto core's module access with one that offers three
 * `TestToken` objects, and `cryptoki::allDevices` and `cryptoki::devices` reach them through it. A
 * listing has to skip a broken vendor quietly, while a filter that names that vendor has to raise
 * its library's error. `TearDown` puts the former access back.
 */
#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/device_walk.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "token_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using cryptoki::testing::TokenTest;

namespace {

/// Three token modules as the crypto core sees them: "rutoken" over a vendor copy, "jacarta"
/// whose library file is missing and "esmart" whose library offers no function list.
class VendorLibraryWalk : public TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // The module access is shared by the process, so a copy is kept for `TearDown` to restore.
        saved = *crypto::BackEnds::modules();
        makeToken(1, "Rutoken ECP", "present", "1001");
        makeToken(2, "JaCarta GOST 2.0", "absent", "2002");
        // The order matters: the position in `tokens` picks the type name in the lambda below, so
        // index 1 is "jacarta".
        tokens.push_back(std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session));
        tokens.push_back(std::make_unique<TestToken>(work() + "/missing.so", session));
        tokens.push_back(std::make_unique<TestToken>(NO_FUNCTION_LIST_LIBRARY, session));
        auto access = saved;
        access.lock = [this](const boost::weak_ptr<Session> &) {
            // Built afresh on every call, so a changed cache switch or a replaced entry of
            // `tokens` shows in the next walk.
            crypto::SessionView view;
            view.cacheEnabled = session->cache().enabled();
            const char *const types[] = {"rutoken", "jacarta", "esmart"};
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                // A plain pointer is enough because `tokens` owns the object; a view must not be
                // used after its entry is replaced or cleared.
                TestToken *token = tokens[i].get();
                crypto::TokenModule module;
                module.type = types[i];
                module.devices = [token] { return token->devices(); };
                module.checkLibrary = [token] { token->checkLibrary(); };
                view.tokenModules.push_back(module);
            }
            return boost::make_optional(view);
        };
        crypto::BackEnds::setModules(access);
    }

    void TearDown() override
    {
        // The access goes back first: the installed lambda captures this fixture and reads
        // `tokens`, so nothing may reach it once they are cleared.
        crypto::BackEnds::setModules(saved);
        tokens.clear();
        TokenTest::TearDown();
    }

    /// The code that `devices` with the filter raises; 0 when it raises nothing.
    int codeOf(const std::string &filter)
    {
        try {
            cryptoki::devices(session, filter);
        } catch (const exception::Exception &error) {
            return error.code().value();
        }
        return 0;
    }

    crypto::ModuleAccess saved;
    std::vector<std::unique_ptr<TestToken>> tokens;
};

TEST_F(VendorLibraryWalk, ModulesWithoutTheirLibraryListNothingWithTheCacheOnOrOff)
{
    for (const bool cached : {true, false}) {
        session->cache().setEnabled(cached);
        const auto all = cryptoki::allDevices(session);
        // Slot 2 holds a JaCarta token, but its module has no library to list it with, so only the
        // Rutoken is found.
        ASSERT_EQ(all.size(), 1u) << "cache " << cached;
        EXPECT_EQ((*all.begin())->id, "Rutoken ECP 1001");
        EXPECT_EQ(cryptoki::devices(session, "").size(), 1u);
    }
}

TEST_F(VendorLibraryWalk, ANameOfTheMissingVendorsTokenGetsItsLibraryError)
{
    // 30042 stands for the missing file, 30043 for the library without a function list. The serial
    // 2002 belongs to a present token but gives 0, because a bare serial does not tell which
    // vendor to blame.
    const struct
    {
        std::string filter;
        int code;
    } cases[] = {
        {"JaCarta GOST 2.0 2002", 30042},
        {"jacarta", 30042},
        {"ESMARTToken GOST 3003", 30043},
        {"Rutoken ECP 1001", 0},      // found
        {"Rutoken ECP 9999", 0},      // its library works: simply none
        {"2002", 0},                  // names no vendor
        {utf8ToCp1251("Рутокен"), 0}, // a store name in Windows-1251
    };

    for (const bool cached : {true, false}) {
        session->cache().setEnabled(cached);
        for (const auto &c : cases) {
            EXPECT_EQ(codeOf(c.filter), c.code) << c.filter << ", cache " << cached;
        }
    }
    EXPECT_EQ(cryptoki::devices(session, "Rutoken ECP 1001").size(), 1u);
}

TEST_F(VendorLibraryWalk, AVendorLibraryThatFailsListsNothingAndANameOfItsTokenGetsItsError)
{
    // The JaCarta module over a working copy; the Rutoken copy fails with a device error.
    tokens[1] = std::make_unique<TestToken>(vendorCopy("libjcPKCS11-2.so"), session);
    injectFrom(work() + "/inject.txt");

    // Compared with the table above, the Rutoken names now get 40048 (0x30 is 48) and the JaCarta
    // ones are found, even by serial alone.
    const struct
    {
        std::string filter;
        int code;
    } cases[] = {
        {"Rutoken ECP 1001", 40048},
        {"rutoken", 40048},
        {"JaCarta GOST 2.0 2002", 0}, // found
        {"2002", 0},                  // found by its serial
        {"ESMARTToken GOST 3003", 30043},
    };

    // Naming the file limits the failure to the Rutoken copy; with no count it holds for every
    // walk until the file is rewritten.
    for (const char *line :
         {"librtpkcs11ecp.so C_Initialize 0x30\n", "librtpkcs11ecp.so C_GetSlotList 0x30\n"}) {
        writeFile("inject.txt", line);
        for (const bool cached : {true, false}) {
            session->cache().setEnabled(cached);
            const auto all = cryptoki::allDevices(session);
            ASSERT_EQ(all.size(), 1u) << line << "cache " << cached;
            EXPECT_EQ((*all.begin())->id, "JaCarta GOST 2.0 2002");
            for (const auto &c : cases) {
                EXPECT_EQ(codeOf(c.filter), c.code) << c.filter << ", " << line;
            }
            EXPECT_EQ(cryptoki::devices(session, "2002").size(), 1u);
        }
    }
    // Ending the failure is enough: the same `TestToken` objects list both tokens again.
    writeFile("inject.txt", "");
    EXPECT_EQ(cryptoki::allDevices(session).size(), 2u) << "the Rutoken is back";
}

} // namespace
