/*
 * Loads the built module through the shared fixture and checks its descriptor, its dependence on
 * the driver's registry key and its use of the vendor library. Each test gets an empty registry
 * folder before loading and writes the driver key itself when it needs a token. The tests call
 * from the GUI thread, so no question box can open.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "session/itoken.h"
#include "session/module.h"
#include "shared/config.h"
#include "shared/path_registry.h"
#include "tests/module_fixture.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace orvalen::plugin;

namespace {

class ESmartModule : public module::testing::TokenModuleTest
{
protected:
    ESmartModule()
        : TokenModuleTest("ORVALEN_ESMART_LIBRARY")
    {}

    // The variable is set before the module loads, so no lookup can reach a registry folder
    // outside the test.
    void beforeLoad() override
    {
        registry = work() + "/registry";
        boost::filesystem::create_directories(registry);
        ::setenv("ORVALEN_REGISTRY_ROOT", registry.c_str(), 1);
    }

    void afterUnload() override { ::unsetenv("ORVALEN_REGISTRY_ROOT"); }

    // The section is a child of the key the driver check looks under, which is what makes the
    // driver count as registered; the value inside it is not examined.
    void registerDriver()
    {
        std::ofstream(registry + "/registry64.ini")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\ESMART]\nPath=driver\n";
    }

    std::string registry;
};

TEST_F(ESmartModule, TheTokenCastEqualsTokenAndTheDescriptorIsExact)
{
    // Without this `token()` would be null and the comparison with the cast would fail.
    registerDriver();
    EXPECT_NE(module->token(), nullptr);
    EXPECT_EQ(qobject_cast<module::IToken *>(object), module->token());
    const auto descriptor = module->descriptor();
    EXPECT_EQ(descriptor->type, "esmart");
    EXPECT_EQ(descriptor->description, "provides esmart api for plugin");
    EXPECT_EQ(descriptor->state, "loaded");
    EXPECT_EQ(descriptor->format.version, "1.3.12.0");
    EXPECT_EQ(descriptor->format.category, "plugin");
}

TEST_F(ESmartModule, OnTheGuiThreadWithoutTheDriverNothingIsAskedOrWritten)
{
    EXPECT_EQ(module->token(), nullptr);
    EXPECT_FALSE(boost::filesystem::exists(PathRegistry::dataDir() / "reject_esmart.ini"));
    registerDriver();
    // The earlier refusal set no `asked` flag and wrote no marker, so the new key is enough.
    EXPECT_NE(module->token(), nullptr) << "decided again by the registry";
}

TEST_F(ESmartModule, ListsTheVendorCopysTokensAndRaises30042WithoutItsLibrary)
{
    registerDriver();
    makeToken(1, "ESMARTToken GOST", "mine", "1001");
    // A token of another model, which the listing must leave out.
    makeToken(2, "Rutoken ECP", "other", "2002");
    ::setenv("ORVALEN_ESMART_LIBRARY", moduleCopy("libisbc_pkcs11_main.so").c_str(), 1);
    const auto devices = module->token()->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ((*devices.begin())->id, "ESMARTToken GOST 1001");

    ::setenv("ORVALEN_ESMART_LIBRARY", (work() + "/missing.so").c_str(), 1);
    try {
        // The driver is still registered, so `token()` is not null and the error comes from the
        // library alone.
        module->token()->createCryptoki();
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30042);
        const auto *message = boost::get_error_info<crypto::exception::Message_>(error);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(*message, "ESmart libraries not found");
    }
}

} // namespace
