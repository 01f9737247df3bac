/*
 * Checks the functions that walk the devices of all token modules in a session: finding one by
 * name, listing all and resetting the caches. The fixture replaces the lock function of the
 * registered module access, so each walk gets a view built from two test tokens. The tokens'
 * counters then show how often the libraries were wrapped and finalized.
 */
#include "crypto/cryptoki/device_walk.h"

#include "crypto/crypto_core/back_ends.h"
#include "token_fixture.h"

#include <gtest/gtest.h>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using cryptoki::testing::TokenTest;

namespace {

/// Two token modules over vendor copies, the Rutoken one first in module order.
class DeviceWalkTest : public TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        saved = *crypto::BackEnds::modules();
        makeToken(1, "Rutoken ECP", "same", "1001");
        makeToken(2, "JaCarta GOST 2.0", "same", "2002");
        makeToken(3, "JaCarta GOST 2.0", "other", "0003");
        rutoken = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        jacarta = std::make_unique<TestToken>(vendorCopy("libjcPKCS11-2.so"), session);
        // Starts from the registered access and replaces just the lock function; the original
        // stays in saved for TearDown().
        auto access = saved;
        // Runs at each lock and reads the token pointers at that moment. The modules in the view
        // hold raw pointers, so a view must not be used after the tokens are destroyed.
        access.lock = [this](const boost::weak_ptr<Session> &) {
            crypto::SessionView view;
            view.cacheEnabled = true;
            for (TestToken *token : {rutoken.get(), jacarta.get()}) {
                crypto::TokenModule module;
                module.devices = [token] { return token->devices(); };
                module.setCacheMode = [token](bool enabled, bool reset) {
                    token->setCacheMode(enabled, reset);
                };
                view.tokenModules.push_back(module);
            }
            return boost::make_optional(view);
        };
        crypto::BackEnds::setModules(access);
    }

    void TearDown() override
    {
        // The original access goes back before the tokens are destroyed, because the replaced lock
        // function dereferences them.
        crypto::BackEnds::setModules(saved);
        rutoken.reset();
        jacarta.reset();
        TokenTest::TearDown();
    }

    crypto::ModuleAccess saved;
    std::unique_ptr<TestToken> rutoken;
    std::unique_ptr<TestToken> jacarta;
};

TEST_F(DeviceWalkTest, FindDeviceTakesTheLowestIdOverAllModules)
{
    // Matches the label "same" in spite of its case. Two devices have it, and "JaCarta GOST 2.0
    // 2002" sorts before "Rutoken ECP 1001", although the Rutoken module comes first.
    const auto found = cryptoki::findDevice(session, "SAME");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "JaCarta GOST 2.0 2002");
    EXPECT_EQ(cryptoki::findDevice(session, "1001")->id, "Rutoken ECP 1001");
    // Only the beginning of serial 1001, and a partial match does not count. The empty name below
    // accepts any device, so the lowest id of all three wins.
    EXPECT_FALSE(cryptoki::findDevice(session, "100"));
    EXPECT_EQ(cryptoki::findDevice(session, "")->id, "JaCarta GOST 2.0 0003");
    EXPECT_EQ(cryptoki::allDevices(session).size(), 3u);
}

TEST_F(DeviceWalkTest, ResettingTheCachesReinitialisesEachModule)
{
    ASSERT_EQ(cryptoki::allDevices(session).size(), 3u);
    EXPECT_EQ(rutoken->counts->wrappers, 1);
    EXPECT_EQ(jacarta->counts->wrappers, 1);

    // Each library is finalized once by the reset; after the next listing each module has a second
    // wrapper.
    cryptoki::resetTokenCaches(session);
    EXPECT_EQ(rutoken->counts->finalize, 1);
    EXPECT_EQ(jacarta->counts->finalize, 1);
    ASSERT_EQ(cryptoki::allDevices(session).size(), 3u);
    EXPECT_EQ(rutoken->counts->wrappers, 2);
    EXPECT_EQ(jacarta->counts->wrappers, 2);
    EXPECT_EQ(rutoken->counts->tokenInfo, 2) << "listed again";
}

} // namespace
