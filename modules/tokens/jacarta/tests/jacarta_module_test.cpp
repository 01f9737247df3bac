/*
 * Loads the built JaCarta module through the shared fixture and checks its identity, its behaviour
 * without a library and its token listing. The library is chosen through an environment variable,
 * so each test can point the module at a missing file or at a copy made for it. No test needs a
 * real device.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "session/itoken.h"
#include "session/module.h"
#include "shared/config.h"
#include "tests/module_fixture.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace orvalen::plugin;

namespace {

class JacartaModule : public module::testing::TokenModuleTest
{
protected:
    JacartaModule()
        : TokenModuleTest("ORVALEN_JACARTA_LIBRARY")
    {}
};

TEST_F(JacartaModule, TheTokenCastEqualsTokenAndTheDescriptorIsExact)
{
    // The interface cast and the module's own method must lead to the same object, since callers
    // may use either.
    EXPECT_EQ(qobject_cast<module::IToken *>(object), module->token());
    EXPECT_NE(module->token(), nullptr);
    EXPECT_NE(object->qt_metacast("orvalen::plugin::module::Jacarta"), nullptr);
    const auto descriptor = module->descriptor();
    EXPECT_EQ(descriptor->type, "jacarta");
    EXPECT_EQ(descriptor->description, "provides jacarta api for .plugin");
    EXPECT_EQ(descriptor->state, "loaded");
    EXPECT_EQ(descriptor->format.version, "1.3.12.0");
    EXPECT_EQ(descriptor->format.category, "plugin");
    EXPECT_TRUE(descriptor->methods.empty());
    // Read from the JSON embedded in the plugin, a separate source from the descriptor above, with
    // its own description.
    const auto metadata = loader.metaData().value("MetaData").toObject();
    EXPECT_EQ(metadata.value("description").toString(), "provides communication with jacarta api");
}

TEST_F(JacartaModule, WithoutItsLibraryTheModuleListsNoTokensAndItsLibraryRaises30042)
{
    ::setenv("ORVALEN_JACARTA_LIBRARY", (work() + "/missing.so").c_str(), 1);
    // The token itself is still offered; the missing library shows only when it is used.
    auto *token = module->token();
    // Not attached to a session, so the cache is off: still no tokens rather than an error,
    // so that walks over all modules go on.
    EXPECT_TRUE(token->devices().empty());
    // Asking for the library directly must raise the error that the listing above kept quiet.
    try {
        token->cryptoki();
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30042);
        const auto *message = boost::get_error_info<crypto::exception::Message_>(error);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(*message, "Jacarta libraries not found");
    }
}

TEST_F(JacartaModule, ListsTheVendorCopysTokens)
{
    // Another model comes first, so a listing that took simply the first token would fail the
    // checks below.
    makeToken(1, "Rutoken ECP", "mine", "1001");
    makeToken(2, "JaCarta GOST 2.0", "other", "2002");
    const std::string copy = useVendorCopy("libjcPKCS11-2.so");
    const auto devices = module->token()->devices();
    ASSERT_EQ(devices.size(), 1u);
    // The id joins model name and serial, while the alias is the display name alone.
    EXPECT_EQ((*devices.begin())->id, "JaCarta GOST 2.0 2002");
    EXPECT_EQ((*devices.begin())->alias, "JaCarta GOST 2.0");
}

} // namespace
