// The Crypto module as the host loads it: the built plug-in in a real session, answered
// through the dispatcher.
#include "session/ihandler.h"
#include "session/message_handler.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/json_binding.h"
#include "shared/path_registry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

class CryptoModuleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = fs::temp_directory_path() / fs::unique_path("crypto-module-%%%%-%%%%");
        fs::create_directories(folder);
        fs::copy_file(CRYPTO_MODULE_FILE, folder / "libveldra.so");
        auto user = boost::make_shared<format::Config>(format::coreDescriptor);
        ASSERT_TRUE(format::saveConfig(user, PathRegistry::userConfigFile()));
        host = boost::make_shared<Session>(
            format::coreDescriptor.format.category, folder, folder / ".cache");
        host->loader().load(boost::make_shared<format::Config>(format::coreDescriptor));
        host->attachModules();
        handler = new MessageHandler(host);
    }

    static void TearDownTestSuite()
    {
        delete handler;
        handler = nullptr;
        host->teardown();
        host.reset();
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static MessagePtr answer(const std::string &method, const std::string &data)
    {
        auto message = boost::make_shared<format::Message>();
        message->id = "req";
        message->module.type = "crypto";
        message->method.type = method;
        message->method.data = data;
        auto reply = handler->handle(message);
        EXPECT_TRUE(reply) << method;
        return reply;
    }

    static module::Module *cryptoModule()
    {
        for (module::Module *module : host->modules()) {
            if (module->crypto() != nullptr) {
                return module;
            }
        }
        return nullptr;
    }

    static fs::path folder;
    static boost::shared_ptr<Session> host;
    static MessageHandler *handler;
};

fs::path CryptoModuleTest::folder;
boost::shared_ptr<Session> CryptoModuleTest::host;
MessageHandler *CryptoModuleTest::handler = nullptr;

} // namespace

TEST(CryptoModuleMetadata, ListsElevenMethodsWithoutVerifySignature)
{
    QPluginLoader loader(QString::fromStdString(CRYPTO_MODULE_FILE));
    const QJsonObject metadata = loader.metaData();
    EXPECT_EQ(metadata.value("IID").toString(), "plugin");
    EXPECT_EQ(metadata.value("className").toString(), "Crypto");
    const QJsonObject descriptor = metadata.value("MetaData").toObject();
    EXPECT_EQ(descriptor.value("type").toString(), "crypto");
    EXPECT_EQ(descriptor.value("format").toObject().value("version").toString(), "1.3.12.0");
    const QJsonArray methods = descriptor.value("methods").toArray();
    ASSERT_EQ(methods.size(), 11);
    for (const auto &method : methods) {
        EXPECT_NE(method.toObject().value("type").toString(), "verifySignature");
    }
}

TEST_F(CryptoModuleTest, LoadsAsHandlerOfTypeCryptoWithTwelveStableDescriptorEntries)
{
    module::Module *crypto = cryptoModule();
    ASSERT_NE(crypto, nullptr);
    EXPECT_STREQ(crypto->metaObject()->className(), "orvalen::plugin::module::Crypto");
    auto *handlerPart = qobject_cast<module::IHandler *>(crypto);
    ASSERT_NE(handlerPart, nullptr);
    EXPECT_EQ(handlerPart->type(), "crypto");
    EXPECT_EQ(crypto->system(), nullptr);
    EXPECT_EQ(crypto->token(), nullptr);

    const auto first = crypto->descriptor();
    const auto second = crypto->descriptor();
    ASSERT_EQ(first->methods.size(), 12u);
    EXPECT_EQ(json::to_json(*first), json::to_json(*second));
    EXPECT_EQ(handlerPart->methodRegistry().size(), 12u);
}

TEST_F(CryptoModuleTest, ProvidersAcceptEmptyDataAndAnEmptyObjectAlike)
{
    const auto empty = answer("providers", "");
    const auto object = answer("providers", "{}");
    // Without installed providers the registry's own error passes through, alike for both.
    EXPECT_EQ(empty->code, object->code) << empty->error;
    EXPECT_EQ(empty->error, object->error);
    EXPECT_EQ(empty->method.result, object->method.result);
}

TEST_F(CryptoModuleTest, TokensWithoutTokenModulesAreAnEmptyList)
{
    const auto reply = answer("tokens", "{}");
    EXPECT_EQ(reply->code, "0") << reply->error;
    EXPECT_EQ(reply->method.result, "[]");
}

TEST_F(CryptoModuleTest, EmptyDataOfAnyOtherMethodIsAParseError)
{
    for (const char *method : {"tokens", "certificates", "certificateFields", "certificateRequest"}) {
        const auto reply = answer(method, "");
        EXPECT_EQ(reply->code, "20001") << method;
        EXPECT_EQ(reply->error, "JSON parse error: 'The document is empty.' (offset: 0)")
            << method;
    }
}

TEST_F(CryptoModuleTest, MethodsStillToComeAnswerMethodNotFound)
{
    for (const char *method : {"addCertificate", "deleteCertificate", "hash", "normalize", "signature", "signatureV2",
                               "verifySignature", "Providers"}) {
        EXPECT_EQ(answer(method, "{}")->code, "20005") << method;
    }
}
