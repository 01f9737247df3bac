/*
 * Drives the built system module through the dispatcher. The suite setup copies it and a fixture
 * crypto module into a temporary folder and attaches both to one host session; the tests then send
 * request messages and check the replies, or look at the module directly. Session, dispatcher and
 * folder are static and shared, so the cache, the last error and an ended session carry over from
 * test to test. Tests that depend on the cache or the last error set it up themselves, and the
 * test that closes the session has to come last.
 */
#include "session/ihandler.h"
#include "session/isystem.h"
#include "session/message_handler.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/json_binding.h"
#include "shared/last_error.h"
#include "shared/path_registry.h"

#include <QNetworkInterface>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

// Written out here rather than taken from System::handshakeText, so changing the constant in the
// module makes the tests fail.
const std::string handshakeText = "7Qe2Lx9vKp4Rz8Wm";

/// The real System module and a fixture crypto module in a module folder of their own, loaded
/// and attached by a host session, answered through the dispatcher.
class SystemModuleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Each % becomes a random hexadecimal digit, so runs at the same time get folders of their
        // own.
        folder = fs::temp_directory_path() / fs::unique_path("system-module-%%%%-%%%%");
        fs::create_directories(folder);
        // Only these two libraries are copied into the folder, which is what lets the config test
        // expect exactly core, crypto and system.
        fs::copy_file(SYSTEM_MODULE_FILE, folder / "libbrenna.so");
        fs::copy_file(fs::path(FIXTURE_PLUGINS_DIR) / "libfixture_crypto.so",
                      folder / "libcrypto.so");

        // The changed description marks the user's copy. The config test looks for it to show that
        // the core entry came from the saved file and not from coreDescriptor, which the loader is
        // given below.
        auto user = boost::make_shared<format::Config>(format::coreDescriptor);
        user->description = "user configuration";
        ASSERT_TRUE(format::saveConfig(user, PathRegistry::userConfigFile()));

        host = boost::make_shared<Session>(
            format::coreDescriptor.format.category, folder, folder / ".cache");
        host->loader().load(boost::make_shared<format::Config>(format::coreDescriptor));
        host->attachModules();
        handler = new MessageHandler(host);
    }

    static void TearDownTestSuite()
    {
        // Taken down in reverse order: the dispatcher was built on the session, so it goes first,
        // and the folder goes last, once the session that loaded libraries from it has been
        // released.
        delete handler;
        handler = nullptr;
        host->teardown();
        host.reset();
        // With an error code remove_all reports a failure instead of throwing, so a file left
        // behind does not fail the suite.
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static MessagePtr request(const std::string &method, const std::string &data = {})
    {
        auto message = boost::make_shared<format::Message>();
        message->id = "req";
        // The module type picks the system module, and the method type picks the entry in its
        // method table.
        message->module.type = "system";
        message->method.type = method;
        message->method.data = data;
        return message;
    }

    static MessagePtr answer(const std::string &method, const std::string &data = {})
    {
        auto reply = handler->handle(request(method, data));
        // An ASSERT cannot be used in a function that returns a value, so a missing reply is only
        // recorded here; callers check the pointer before they read through it.
        EXPECT_TRUE(reply) << method;
        return reply;
    }

    // Searches by handler type, so the order of the attached modules does not matter. The handler
    // is checked for null before its type is read. The result is null when no module matches,
    // which callers must assert against.
    static module::Module *systemModule()
    {
        for (module::Module *module : host->modules()) {
            if (module->handler() && module->handler()->type() == "system") {
                return module;
            }
        }
        return nullptr;
    }

    static fs::path folder;
    static boost::shared_ptr<Session> host;
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so a test
    // must not delete or replace it.
    static MessageHandler *handler;
};

fs::path SystemModuleTest::folder;
boost::shared_ptr<Session> SystemModuleTest::host;
MessageHandler *SystemModuleTest::handler = nullptr;

/// Whether every leaf of `value` is a JSON string.
bool onlyStrings(const rapidjson::Value &value)
{
    if (value.IsString()) {
        return true;
    }
    if (value.IsArray()) {
        // An empty array passes, since all_of is true for an empty range; an interface without
        // addresses is therefore accepted.
        return std::all_of(value.Begin(), value.End(), onlyStrings);
    }
    if (value.IsObject()) {
        for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
            if (!onlyStrings(member->value)) {
                return false;
            }
        }
        return true;
    }
    // Numbers, booleans and null end here, so a flag written as a bare true instead of "true"
    // fails.
    return false;
}

// Keeps the order of the document, so comparing the result with a list checks the sequence of the
// keys as well as their names. The value must be a JSON object.
std::vector<std::string> keysOf(const rapidjson::Value &object)
{
    std::vector<std::string> keys;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        keys.emplace_back(member->name.GetString());
    }
    return keys;
}

} // namespace

TEST_F(SystemModuleTest, TheModuleIsLoadedAttachedAndNamedAsTheSystemModule)
{
    module::Module *system = systemModule();
    ASSERT_NE(system, nullptr);
    // The test includes only the interfaces and not the class itself, so the class is recognised
    // by the name in its Qt meta-object.
    EXPECT_STREQ(system->metaObject()->className(), "orvalen::plugin::module::System");
    EXPECT_NE(system->handler(), nullptr);
    EXPECT_EQ(system->handler()->type(), "system");
    EXPECT_EQ(system->crypto(), nullptr);
    EXPECT_EQ(system->token(), nullptr);
    // The config and cache requests work through this reference, so it must lead to the fixture's
    // own session.
    EXPECT_EQ(system->sessionReference().lock(), host);
    // For these interfaces qobject_cast goes by what the class lists in Q_INTERFACES; merely
    // deriving from them would not be enough.
    EXPECT_NE(qobject_cast<module::IHandler *>(system), nullptr);
    EXPECT_NE(qobject_cast<module::ISystem *>(system), nullptr);
}

TEST_F(SystemModuleTest, HandshakeAnswersTheConstantOfTheMetadata)
{
    const auto reply = answer("handshake");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, "0");
    EXPECT_EQ(reply->method.result, handshakeText);
    ASSERT_EQ(handshakeText.size(), 16u);
    // The bounds admit codes 0x21 to 0x7e, so a space, a control character or DEL fails.
    EXPECT_TRUE(std::all_of(
        handshakeText.begin(), handshakeText.end(), [](char c) { return c > ' ' && c < 0x7f; }));
    // This config is the plug-in metadata, not the result of descriptor(), so the constant is held
    // in two places that have to agree.
    const auto &methods = host->loader().entries().at("system").config->methods;
    const auto found = std::find_if(methods.begin(), methods.end(), [](const auto &method) {
        return method.type == "handshake";
    });
    ASSERT_NE(found, methods.end());
    EXPECT_EQ(found->result, handshakeText);
}

TEST_F(SystemModuleTest, EchoReturnsTheDataUnchanged)
{
    // The texts are an empty one, one with quotes and multi-byte letters, and a long one: 3u << 20
    // is 3145728 bytes, or 3 MiB.
    for (const std::string &data :
         {std::string(), std::string("данные \"в кавычках\""), std::string(3u << 20, 'q')}) {
        const auto reply = answer("echo", data);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, "0");
        EXPECT_EQ(reply->method.result, data);
    }
}

TEST_F(SystemModuleTest, LastErrorReadsTheFailureOfThePreviousRequestTwice)
{
    const auto failed = handler->handle(request("noSuchMethod"));
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->code, "20005");

    // Asked twice because lastError is itself a request that succeeds, yet it must not clear the
    // error it reports.
    const auto first = answer("lastError");
    const auto second = answer("lastError");
    ASSERT_TRUE(first && second);
    // A search backwards from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(first->method.result.rfind("20005 Application", 0), 0u) << first->method.result;
    EXPECT_EQ(second->method.result, first->method.result);

    // A successful echo, unlike lastError, does clear the stored error.
    ASSERT_TRUE(answer("echo", "ok"));
    const auto cleared = answer("lastError");
    ASSERT_TRUE(cleared);
    // The reply is fetched before this reset; the other way round, the check would pass even if
    // echo had cleared nothing. The reset then gives the no-error text to compare with.
    resetLastError();
    EXPECT_EQ(cleared->method.result, lastErrorText());
    EXPECT_EQ(cleared->method.result.rfind("0 ", 0), 0u) << cleared->method.result;
}

TEST_F(SystemModuleTest, ConfigListsTheUserConfigurationFirstThenTheAttachedModules)
{
    const auto reply = answer("config");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->code, "0") << reply->error;
    const std::string &text = reply->method.result;

    const auto listed = json::from_json<std::vector<format::Config>>(text);
    std::vector<std::string> types;
    for (const auto &config : listed) {
        types.push_back(config.type);
    }
    // The list is sorted by type, so the user configuration is first because "core" precedes
    // "crypto" and "system", not because it was collected first.
    EXPECT_EQ(types, (std::vector<std::string>{"core", "crypto", "system"}));
    // Compact and in the descriptor's own key order: writing it again gives the same text.
    EXPECT_EQ(json::to_json(listed), text);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].description, "user configuration");

    // The System module is listed with its metadata: seven methods, no "setProfile".
    const format::Config &system = listed[2];
    EXPECT_EQ(system.description, "provides system operations for plugin");
    std::vector<std::string> methods;
    for (const auto &method : system.methods) {
        methods.push_back(method.type);
    }
    EXPECT_EQ(methods,
              (std::vector<std::string>{
                  "cache", "close", "config", "echo", "handshake", "ipConfig", "lastError"}));
}

TEST_F(SystemModuleTest, TheDescriptorAddsSetProfileAndTheIpConfigExample)
{
    module::Module *system = systemModule();
    ASSERT_NE(system, nullptr);
    const auto first = system->descriptor();
    const auto second = system->descriptor();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->type, "system");
    EXPECT_EQ(first->state, "loaded");
    EXPECT_EQ(first->format.version, "1.3.12.0");
    std::vector<std::string> texts;
    for (const auto &method : first->methods) {
        // Joining the fields lets one comparison cover names, examples and order: "config||[]"
        // means no example data and [] as the example result.
        texts.push_back(method.type + "|" + method.data + "|" + method.result);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"cache||",
                                        "close||",
                                        "config||[]",
                                        "echo||",
                                        "handshake||" + handshakeText,
                                        "ipConfig|[]|",
                                        "lastError||",
                                        "setProfile|{}|"}));
}

TEST_F(SystemModuleTest, IpConfigListsEveryInterfaceWithTextValuesOnly)
{
    const auto reply = answer("ipConfig");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->code, "0") << reply->error;
    const std::string &text = reply->method.result;
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);

    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    ASSERT_FALSE(document.HasParseError()) << text;
    ASSERT_TRUE(document.IsArray());
    EXPECT_TRUE(onlyStrings(document)) << text;

    const std::vector<std::string> interfaceKeys{"valid",
                                                 "up",
                                                 "running",
                                                 "loopBack",
                                                 "pointToPoint",
                                                 "name",
                                                 "humanReadableName",
                                                 "hardwareAddress",
                                                 "networkAddressEntries"};
    const std::vector<std::string> addressKeys{"loopback", "multicast", "scopeId", "address"};
    std::set<std::string> names;
    bool loopbackAddressSeen = false;
    for (const auto &item : document.GetArray()) {
        ASSERT_TRUE(item.IsObject());
        EXPECT_EQ(keysOf(item), interfaceKeys);
        names.insert(item["name"].GetString());
        for (const auto &flag : {"valid", "up", "running", "loopBack", "pointToPoint"}) {
            const std::string value = item[flag].GetString();
            EXPECT_TRUE(value == "true" || value == "false") << flag << ": " << value;
        }
        for (const auto &entry : item["networkAddressEntries"].GetArray()) {
            EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"ip", "netmask", "broadcast"}));
            for (const auto &part : {"ip", "netmask", "broadcast"}) {
                EXPECT_EQ(keysOf(entry[part]), addressKeys);
            }
            // The address and its interface carry separate flags, loopback and loopBack, and for
            // this address both must be "true".
            if (std::string(entry["ip"]["address"].GetString()) == "127.0.0.1") {
                loopbackAddressSeen = true;
                EXPECT_STREQ(entry["ip"]["loopback"].GetString(), "true");
                EXPECT_STREQ(item["loopBack"].GetString(), "true");
            }
        }
    }

    std::set<std::string> expected;
    bool loopbackExpected = false;
    for (const QNetworkInterface &platform : QNetworkInterface::allInterfaces()) {
        expected.insert(platform.name().toStdString());
        for (const auto &entry : platform.addressEntries()) {
            loopbackExpected |= entry.ip().toString() == "127.0.0.1";
        }
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(loopbackAddressSeen, loopbackExpected);
}

TEST_F(SystemModuleTest, CacheSwitchesTheSessionCacheByTheDataText)
{
    // Each row sets its own starting state, so rows do not depend on one another. "yes" is not
    // taken as true and switches the cache off, while empty data is tried from both states because
    // it must keep either.
    const struct
    {
        const char *data;
        bool before;
        bool after;
    } cases[] = {
        {"1", false, true},
        {"TRUE", false, true},
        {"true", false, true},
        {"yes", true, false},
        {"false", true, false},
        {"0", true, false},
        {"", true, true},
        {"", false, false},
    };

    for (const auto &item : cases) {
        host->cache().setEnabled(item.before);
        const auto reply = answer("cache", item.data);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, "0");
        EXPECT_EQ(reply->method.result, "");
        EXPECT_EQ(host->cache().enabled(), item.after) << "\"" << item.data << "\"";
    }

    // Switching on while on forgets what was remembered.
    host->cache().setEnabled(true);
    host->cache().put("token", "1234", "secret");
    // Found before the request, so its absence afterwards is due to the switch and not to a put
    // that stored nothing.
    ASSERT_TRUE(host->cache().find("token", "1234"));
    ASSERT_TRUE(answer("cache", "1"));
    EXPECT_TRUE(host->cache().enabled());
    EXPECT_FALSE(host->cache().find("token", "1234"));
}

TEST_F(SystemModuleTest, UnknownMethodsAnswer20005)
{
    // "setProfile" is in the descriptor but not in the method table, and "Echo" differs from
    // "echo" only in case; names must match exactly, so both are unknown.
    for (const char *method : {"setProfile", "Echo"}) {
        const auto reply = handler->handle(request(method));
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->code, "20005") << method;
        EXPECT_EQ(reply->method.result, "") << method;
    }
}

// Last: after "close" the dispatcher treats the session as ended.
TEST_F(SystemModuleTest, ZCloseEndsTheSessionWithoutReply)
{
    // Calls the dispatcher directly because answer() expects a reply, and here a null one is the
    // right outcome. GoogleTest runs the tests of a suite in the order of their definition unless
    // told to shuffle.
    EXPECT_FALSE(handler->handle(request("close")));
}
