/*
 * Checks how a device answers to names and sorts among others, what a provider tells about its
 * token, and how the PIN handle logs in. The plain tests fill device records in memory, while the
 * fixture tests make a soft token and load a copy of the vendor library over it. Each PIN test
 * starts with open(), which builds the library, device, session and handle in that order. The
 * tests then drive the handle directly and compare its status and error text with the C_Login
 * calls counted in the trace file.
 */
#include "crypto/cryptoki/provider.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/cryptoki/token_session.h"
#include "shared/exception.h"
#include "shared/path_registry.h"
#include "token_fixture.h"
#include "ui/remembered_secrets.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using cryptoki::testing::TokenTest;

namespace {

boost::shared_ptr<cryptoki::Device> record(std::string model,
                                           std::string serial,
                                           std::string label,
                                           std::string alias,
                                           std::string firmware = "2.0")
{
    auto device = boost::make_shared<cryptoki::Device>();
    device->model = std::move(model);
    device->serial = std::move(serial);
    device->label = std::move(label);
    device->alias = std::move(alias);
    // The id is joined from the device's own fields, because the parameters have been moved from
    // by now. Model "Rutoken ECP" and serial "1" give "Rutoken ECP 1".
    device->id = device->model + " " + device->serial;
    device->hardwareVersion = "1.0";
    device->firmwareVersion = std::move(firmware);
    return device;
}

// A name matches when it equals the id, serial, model, alias or label as a whole, with case
// ignored for Cyrillic as well as Latin. A part such as "Rutoken" or "ab12" fails, and so does a
// serial with a leading space.
TEST(DeviceMatches, NameRuleTable)
{
    const auto device = record("Rutoken ECP", "AB12cd", "Моя метка", "Рутокен ЭЦП 2.0");

    struct Case
    {
        const char *name;
        // Passed as the second argument of matches(). In this table it changes the result only for
        // the empty name.
        bool emptyMatches;
        bool expected;
    };

    const Case cases[] = {
        {"rutoken ecp ab12CD", true, true},
        {"ab12CD", true, true},
        {"RUTOKEN ECP", true, true},
        {"рутокен эцп 2.0", true, true},
        {"МОЯ МЕТКА", true, true},
        {"Rutoken", true, false},
        {"ab12", true, false},
        {" ab12cd", true, false},
        {"", true, true},
        {"", false, false},
    };
    for (const auto &each : cases) {
        EXPECT_EQ(device->matches(each.name, each.emptyMatches), each.expected) << each.name;
    }
    // With no label the empty name equals the empty label, so it matches even though emptyMatches
    // is false.
    const auto unlabelled = record("Rutoken ECP", "1", "", "x");
    EXPECT_TRUE(unlabelled->matches("", false));
}

// The first and third records share the id "Rutoken ECP 2", so the slot decides between them and
// slot 1 comes before slot 5. The JaCarta id sorts ahead of both. Slots are set before the set is
// built, since changing a sort key of an element already inside would break its order.
TEST(DeviceLess, OrdersByIdThenSlot)
{
    auto a = record("Rutoken ECP", "2", "", "");
    auto b = record("JaCarta GOST 2.0", "9", "", "");
    auto c = record("Rutoken ECP", "2", "", "");
    a->slot = 5;
    c->slot = 1;
    const cryptoki::DeviceSet set{a, b, c};
    std::vector<boost::shared_ptr<cryptoki::Device>> order(set.begin(), set.end());
    EXPECT_EQ(order, (std::vector<boost::shared_ptr<cryptoki::Device>>{b, c, a}));
}

TEST(TokenProvider, DescriptionFollowsTheFirmwareMajorAsANumberAndVersionIsExact)
{
    struct Case
    {
        const char *firmware;
        const char *expected;
    };

    const Case cases[] = {
        {"2.1", "Рутокен ЭЦП 2.0"},
        {"3.0", "Рутокен ЭЦП 3.0"},
        {"10.1", "Рутокен ЭЦП 3.0"},
        {"", "Рутокен ЭЦП 2.0"},
    };
    for (const auto &each : cases) {
        const cryptoki::Provider provider(record("Rutoken ECP", "1", "", "", each.firmware));
        EXPECT_EQ(provider.description(), boost::optional<std::string>(each.expected))
            << each.firmware;
        EXPECT_EQ(provider.type(), 0);
        EXPECT_EQ(provider.name(), L"Rutoken ECP 1");
    }
    // A model the provider does not know has neither a description nor a family, and asking for
    // them raises nothing.
    const cryptoki::Provider unknown(record("Nobody Knows", "1", "", ""));
    EXPECT_FALSE(unknown.description());
    EXPECT_FALSE(unknown.family());
    const cryptoki::Provider versioned(record("Rutoken ECP", "1", "", "", "2.3"));
    EXPECT_TRUE(versioned.version()
                == std::wstring(L"hardware version: 1.0 firmware version: 2.3"));
    EXPECT_FALSE(versioned.boundContainer());
}

TEST_F(TokenTest, AlgorithmsAreExactlyTheSixMappedTexts)
{
    makeToken(1, "Rutoken ECP", "algorithms", "1001");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    const auto devices = token.devices();
    ASSERT_EQ(devices.size(), 1u);
    const cryptoki::Provider provider(*devices.begin());
    // Comparing whole sets fails on an extra algorithm as well as on a missing one.
    EXPECT_EQ(provider.algorithms(),
              (std::set<std::string>{"sha256",
                                     "1.2.643.2.2.3",
                                     "1.2.643.2.2.9",
                                     "1.2.643.7.1.1.3.3",
                                     "1.2.643.7.1.1.2.2",
                                     "1.2.643.7.1.1.2.3"}));
}

/// Logs in through the handle directly, as the PIN dialog does on the GUI thread.
class TokenPinTest : public TokenTest
{
protected:
    // Makes a token with the given number of PIN tries in slot 1 and fills the members below. The
    // trace and injection paths are set before the library is loaded.
    void open(unsigned long maxTries, bool protectedPath = false)
    {
        // The error lines take the edition of the user configuration.
        const auto config = PathRegistry::userConfigFile();
        boost::filesystem::create_directories(config.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything can read it.
        std::ofstream(config.string())
            << R"({"type":"core","state":"running","format":{"type":"core",)"
            << R"("version":"1.3.12.0","category":"orvalen.plugin"}})";
        std::vector<std::string> init{"init-token",
                                      "--slot",
                                      "1",
                                      "--model",
                                      "Rutoken ECP",
                                      "--label",
                                      "pin",
                                      "--serial",
                                      "1001",
                                      "--max-tries",
                                      std::to_string(maxTries)};
        if (protectedPath) {
            init.push_back("--protected-path");
        }
        // The input holds the security officer's PIN on the first line and the user's on the
        // second.
        admin(init,
              std::string(softtoken::testing::soPin) + "\n" + softtoken::testing::userPin + "\n");
        traceTo(trace());
        injectFrom(work() + "/inject.txt");
        token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        const auto devices = token->devices();
        ASSERT_EQ(devices.size(), 1u);
        device = *devices.begin();
        tokenSession = std::make_unique<cryptoki::TokenSession>(token->cryptoki(), device->slot);
        // The handle works on the session opened just above, so the session has to exist first.
        handle = std::make_unique<cryptoki::TokenAuthHandle>(*device, tokenSession->handle());
    }

    std::string trace() const { return work() + "/trace.log"; }

    // Counts the trace lines that hold the name between spaces, so a longer function name that
    // merely contains it is not counted.
    std::size_t logins() const
    {
        std::size_t count = 0;
        for (const auto &line : lines(trace())) {
            count += line.find(" C_Login ") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Expects a login to raise an error with this code. FAIL() records the failure and returns
    // when nothing was thrown; an exception of an unrelated type passes through to the test.
    void expectCode(int code)
    {
        try {
            handle->login("wrong");
            FAIL() << "no error";
        } catch (const orvalen::plugin::exception::Exception &error) {
            EXPECT_EQ(error.code().value(), code);
        }
    }

    // Members are destroyed from the last to the first, so the handle and the session go before
    // the library they came from.
    std::unique_ptr<TestToken> token;
    boost::shared_ptr<cryptoki::Device> device;
    std::unique_ptr<cryptoki::TokenSession> tokenSession;
    std::unique_ptr<cryptoki::TokenAuthHandle> handle;
};

// With three tries, the empty PIN uses none, the first wrong PIN gives the plain error, the second
// leaves one try and brings the last-attempt warning, and the third locks the token.
TEST_F(TokenPinTest, WrongFinalTryAndLockedStatesFollowTheToken)
{
    open(3);
    EXPECT_EQ(handle->status(), 1);
    EXPECT_EQ(handle->errorText(), L"");
    EXPECT_EQ(handle->category(), "category_token");
    EXPECT_EQ(handle->id(), "Rutoken ECP 1001");
    EXPECT_FALSE(handle->maxAttempts());

    handle->login("");
    EXPECT_EQ(handle->lastResult(), static_cast<CK_RV>(CKR_PIN_INCORRECT));
    handle->login("wrong");
    EXPECT_EQ(handle->errorText(), L"<html style='color: #CF1818;'> Неверный ПИН.</html>");
    handle->login("wrong");
    EXPECT_NE(handle->errorText().find(L"последняя попытка"), std::wstring::npos)
        << "the empty PIN spent no try";
    handle->login("wrong");
    EXPECT_TRUE(handle->isLocked());
    EXPECT_NE(handle->errorText().find(L"Токен заблокирован"), std::wstring::npos);
    // The result and the login count are kept before the right PIN is offered, to show that a
    // locked handle changes neither.
    const CK_RV locked = handle->lastResult();
    const auto loginsWhenLocked = logins();
    handle->login(softtoken::testing::userPin);
    EXPECT_EQ(handle->lastResult(), locked) << "no C_Login once locked";
    EXPECT_EQ(logins(), loginsWhenLocked);
    EXPECT_EQ(handle->status(), 1);
}

TEST_F(TokenPinTest, TheRightPinIsAccepted)
{
    open(10);
    handle->login("wrong");
    EXPECT_EQ(handle->status(), 1);
    handle->login(softtoken::testing::userPin);
    EXPECT_EQ(handle->status(), 0);
    EXPECT_EQ(handle->errorText(), L"");
}

TEST_F(TokenPinTest, AnEmptyPinCallsNoLoginButAProtectedPathTokenLogsInWithoutOne)
{
    open(10);
    handle->login("");
    EXPECT_EQ(handle->status(), 1);
    EXPECT_EQ(logins(), 0u);

    // Everything belonging to the first token is dropped before open() makes another one in the
    // same slot.
    tokenSession.reset();
    handle.reset();
    token.reset();
    open(10, true);
    const auto before = logins();
    handle->login("");
    EXPECT_EQ(handle->status(), 0) << "the pad logged in";
    ASSERT_EQ(logins(), before + 1);
    // The first half of the test made no C_Login, so each such line here comes from the
    // protected-path token and must show a null PIN and a zero result.
    for (const auto &line : lines(trace())) {
        if (line.find(" C_Login ") != std::string::npos) {
            EXPECT_NE(line.find("pin=null rv=0x0"), std::string::npos) << line;
        }
    }
}

TEST_F(TokenPinTest, ALoginFailureOfTheDeviceRaises)
{
    open(10);
    writeFile("inject.txt", "* C_Login 0x30 1\n");
    // The injected result 0x30 is 48 in decimal, and the expected code 40048 carries that number
    // in its last digits.
    expectCode(40048);
}

TEST_F(TokenPinTest, AnUnreadableTokenStateGivesTheTokenError)
{
    open(10);
    writeFile("inject.txt", "* C_GetTokenInfo 0x30\n");
    expectCode(30017);
}

// The count staying at one across the second call shows that it failed for want of a remembered
// PIN, not through another rejected login. This matters because every rejected login costs a try.
TEST_F(TokenPinTest, ARejectedRememberedPinIsTriedOnceAndARightOneLogsIn)
{
    open(10);
    ui::rememberSecret(*handle, "wrong");
    EXPECT_FALSE(ui::loginWithRememberedSecret(*handle));
    EXPECT_EQ(logins(), 1u);
    EXPECT_FALSE(ui::rememberedSecret(*handle)) << "erased at once";
    EXPECT_FALSE(ui::loginWithRememberedSecret(*handle));
    EXPECT_EQ(logins(), 1u) << "never tried again";

    ui::rememberSecret(*handle, softtoken::testing::userPin);
    EXPECT_TRUE(ui::loginWithRememberedSecret(*handle));
    EXPECT_EQ(handle->status(), 0);
}

TEST(DeviceMatches, NamesThatAreNotUtf8TextMatchNothing)
{
    // Without a label: a name that loses its bytes in decoding must not equal the empty one.
    const auto unlabelled = record("Rutoken ECP", "AB12cd", "", "Рутокен ЭЦП 2.0");
    const auto labelled = record("Rutoken ECP", "77", "Моя метка", "Рутокен ЭЦП 2.0");
    const std::string cases[] = {
        "\xCC\xEE\xFF \xEC\xE5\xF2\xEA\xE0", // "Моя метка" in Windows-1251
        "\xD0\xF3\xF2\xEE\xEA\xE5\xED",      // "Рутокен" in Windows-1251
        "\xFF",
        "\xED\xB3\xBF", // a lone surrogate as a JSON reader may leave it
        "ab12cd\xFF",
    };
    // If undecodable bytes were dropped, "\xFF" would become the empty name and "ab12cd\xFF" would
    // become the first device's serial. Both flag values are tried because an empty name matches
    // through the flag on either device, but through the empty label only on the first.
    for (const auto &name : cases) {
        for (const bool emptyMatches : {true, false}) {
            EXPECT_FALSE(unlabelled->matches(name, emptyMatches)) << name;
            EXPECT_FALSE(labelled->matches(name, emptyMatches)) << name;
        }
    }
    // Valid UTF-8 still matches without regard to case, so the refusals above come from the
    // encoding alone.
    EXPECT_TRUE(labelled->matches("моя МЕТКА", true));
    EXPECT_FALSE(unlabelled->matches("Нет такой метки", true));
}

} // namespace
