/*
 * Loads the built Rutoken module through the shared fixture and checks its identity, its behaviour
 * without a library, its naming by firmware and its token listing. The naming test calls the
 * library object directly with made-up token information, while the listing test goes through the
 * whole path from module to devices. The library is selected through an environment variable, so
 * no real device is needed.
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

class RutokenModule : public module::testing::TokenModuleTest
{
protected:
    RutokenModule()
        : TokenModuleTest("ORVALEN_RUTOKEN_LIBRARY")
    {}
};

TEST_F(RutokenModule, TheTokenCastEqualsTokenAndTheDescriptorIsExact)
{
    // Both ways to the token interface must give the same pointer.
    EXPECT_EQ(qobject_cast<module::IToken *>(object), module->token());
    EXPECT_NE(module->token(), nullptr);
    EXPECT_NE(object->qt_metacast("orvalen::plugin::module::RuToken"), nullptr);
    const auto descriptor = module->descriptor();
    EXPECT_EQ(descriptor->type, "rutoken");
    EXPECT_EQ(descriptor->description, "provides rutoken api for plugin");
    EXPECT_EQ(descriptor->state, "loaded");
    EXPECT_EQ(descriptor->format.version, "1.3.12.0");
    EXPECT_EQ(descriptor->format.category, "plugin");
    EXPECT_TRUE(descriptor->methods.empty());
    // The embedded JSON has its own description, different from the descriptor's, so both are
    // checked.
    const auto metadata = loader.metaData().value("MetaData").toObject();
    EXPECT_EQ(metadata.value("description").toString(), "provides communication with rutoken api");
}

TEST_F(RutokenModule, WithoutItsLibraryTheModuleListsNoTokensAndItsLibraryRaises30042)
{
    ::setenv("ORVALEN_RUTOKEN_LIBRARY", (work() + "/missing.so").c_str(), 1);
    // A missing library does not make the token null; it shows only in the calls below.
    auto *token = module->token();
    // Not attached to a session, so the cache is off: still no tokens rather than an error,
    // so that walks over all modules go on.
    EXPECT_TRUE(token->devices().empty());
    try {
        // Unlike the listing, a direct request for the library must report the failure.
        token->cryptoki();
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30042);
        const auto *message = boost::get_error_info<crypto::exception::Message_>(error);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(*message, "RuToken libraries not found");
    }
}

TEST_F(RutokenModule, RutokenNamesFollowTheFirmwareMajorAsANumber)
{
    const std::string copy = useVendorCopy("librtpkcs11ecp.so");
    const auto library = module->token()->createCryptoki();
    ASSERT_TRUE(library);
    // Proves that the names below come from the copy made for this test and not from a library
    // elsewhere.
    EXPECT_EQ(library->libraryPath(), copy);

    struct Case
    {
        unsigned char major;
        const char *model;
        const char *display;
    };

    // 2 and 3 sit on either side of the limit. 10 guards against comparing text or a first digit:
    // "10" sorts before "3" and starts with 1, yet 10 >= 3 gives the 3.0 names.
    const Case cases[] = {
        {2, "Rutoken ECP", "Рутокен ЭЦП 2.0"},
        {3, "Rutoken ECP 3.0", "Рутокен ЭЦП 3.0"},
        {10, "Rutoken ECP 3.0", "Рутокен ЭЦП 3.0"},
        {35, "Rutoken ECP 3.0", "Рутокен ЭЦП 3.0"},
    };
    for (const auto &each : cases) {
        // Zeroed, so the major version is the only field that differs between rows.
        CK_TOKEN_INFO info{};
        info.firmwareVersion.major = each.major;
        // The major is printed as an int because an unsigned char would appear as a character.
        EXPECT_EQ(library->modelName(&info), each.model) << int(each.major);
        EXPECT_EQ(library->displayName(&info), each.display) << int(each.major);
    }
    // Missing information must fall back to the older name instead of being dereferenced.
    EXPECT_EQ(library->modelName(nullptr), "Rutoken ECP");
}

TEST_F(RutokenModule, ListsTheVendorCopysTokens)
{
    makeToken(1, "Rutoken ECP", "mine", "1001");
    // Belongs to another vendor's model and must not be listed.
    makeToken(2, "JaCarta GOST 2.0", "other", "2002");
    const std::string copy = useVendorCopy("librtpkcs11ecp.so");
    const auto devices = module->token()->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ((*devices.begin())->id, "Rutoken ECP 1001");
    // The alias has "2.0" where the id has only "Rutoken ECP", so this token was named as older
    // than firmware major 3.
    EXPECT_EQ((*devices.begin())->alias, "Рутокен ЭЦП 2.0");
}

} // namespace
