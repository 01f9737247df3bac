/*
 * Tests how MessageHandler turns a request message into a reply: dispatch by module and method,
 * transfer encoding, error codes and texts, log lines, the last-error store and the size limit.
 * Most tests run through a fixture that joins a Session to a fake module, whose methods return or
 * throw in a chosen way. The request names the method, and the test then checks the reply together
 * with what the fake recorded. The final test leaves the fake out and loads a shared library
 * through the session instead.
 */
#include "session/message_handler.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "session/ihandler.h"
#include "session/module.h"
#include "session/session.h"
#include "testing/severity_log.h"
#include "shared/base64.h"
#include "shared/config.h"
#include "shared/exception.h"
#include "shared/last_error.h"
#include "wincrypt/wincrypt.h"
#include "xml/xml_document/xml_category.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using orvalen::plugin::testing::SeverityLog;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

/// A handler module with one method per way a method can end.
class FakeHandler final : public module::IHandler
{
public:
    std::string type() override { return "fake"; }

    // The lambdas that touch members capture this, so the fake has to outlive any handler that
    // holds the registry. The call count lets tests prove both that the registry is taken once and
    // that it is not taken at all.
    MethodRegistry methodRegistry() override
    {
        ++registryCalls;
        return {
            {"echo",
             [this](const MessagePtr &request) {
                 seenData = request->method.data;
                 return request->method.data;
             }},
            {"sized",
             [](const MessagePtr &request) {
                 // The request data is a decimal count, so "3" gives "xxx". A test can thereby
                 // pick the length of the result to the byte.
                 return std::string(std::stoul(request->method.data), 'x');
             }},
            {"application",
             [](const MessagePtr &) -> std::string {
                 BOOST_THROW_EXCEPTION(exception::ApplicationException(20013));
             }},
            {"close",
             [](const MessagePtr &) -> std::string {
                 // Unlike the other application codes here, 20002 ends in no reply at all, which
                 // the close test checks.
                 BOOST_THROW_EXCEPTION(exception::ApplicationException(20002));
             }},
            {"cancel",
             [](const MessagePtr &) -> std::string {
                 // Cancelling is still answered, but it is logged as info where the other thrown
                 // failures are logged as warnings.
                 BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
             }},
            {"crypto",
             [](const MessagePtr &) -> std::string {
                 BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30001));
             }},
            {"cryptoki",
             [](const MessagePtr &) -> std::string {
                 BOOST_THROW_EXCEPTION(cryptoki::exception::CryptokiException(40164));
             }},
            {"system",
             [](const MessagePtr &) -> std::string {
                 ::SetLastError(5);
                 // The exception is given no code, so the 5 set just above is what the reply is
                 // expected to carry. A call placed between the two lines could overwrite the
                 // thread's last error.
                 BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
             }},
            {"xml",
             [](const MessagePtr &) -> std::string {
                 BOOST_THROW_EXCEPTION(
                     exception::XmlException(xml::makeXmlError(xml::DomParseFailed)));
             }},
            {"foreign",
             [](const MessagePtr &) -> std::string {
                 // This type comes from the standard library rather than the plugin, so the
                 // handler has to supply a code itself: the reply gets 20001 with the what() text
                 // as its error.
                 throw std::runtime_error("foreign failure");
             }},
            {"alien", [](const MessagePtr &) -> std::string { throw 42; }},
            {"lastError", [](const MessagePtr &) { return lastErrorText(); }},
        };
    }

    int registryCalls = 0;
    // Data as the echo method received it, which shows whether the handler decoded it before the
    // call.
    std::string seenData;
};

// Gives each test its own folder, session, fake module and handler. The handler's source returns a
// pointer to the fake member, so the fixture keeps ownership and must stay alive while the handler
// is used.
class MessageHandlerTest : public ::testing::Test
{
protected:
    MessageHandlerTest()
        : folder(fs::temp_directory_path() / fs::unique_path("handler-%%%%"))
    {
        fs::create_directories(folder / "modules");
        session = boost::make_shared<Session>("no-such-iid", folder / "modules", folder / ".cache");
        handler = std::make_unique<MessageHandler>(
            session, [this](Session &) { return std::vector<module::IHandler *>{&fake}; });
    }

    ~MessageHandlerTest() override
    {
        // The handler goes first because it was built on the session, and the folder is removed
        // only once both pointers have been dropped.
        handler.reset();
        session.reset();
        // With the error code overload a failed removal is ignored instead of throwing out of the
        // destructor.
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Builds a request with fixed identity fields, one route and one profile entry, so tests can
    // check what is carried into the reply. Left at its default, the encoding is empty, and a
    // successful reply then reports "binary".
    static MessagePtr request(const std::string &method,
                              const std::string &data = {},
                              const std::string &encoding = {},
                              const std::string &module = "fake")
    {
        auto message = boost::make_shared<format::Message>();
        message->id = "req-1";
        message->node = "ext";
        message->module.type = module;
        message->module.version = "2.0";
        message->method.type = method;
        message->method.data = data;
        message->meta.content.transferEncoding = encoding;
        message->meta.routes.insert({"page", "01.01.2024, 10:00:00"});
        message->meta.profile["p"] = "v";
        return message;
    }

    fs::path folder;
    FakeHandler fake;
    boost::shared_ptr<Session> session;
    std::unique_ptr<MessageHandler> handler;
};

} // namespace

TEST_F(MessageHandlerTest, EchoInBinaryCarriesTheRouteUserAgentAndProfile)
{
    const auto reply = handler->handle(request("echo", "данные"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, "0");
    EXPECT_EQ(reply->method.result, "данные");
    EXPECT_EQ(reply->meta.content.transferEncoding, "binary");
    EXPECT_EQ(reply->id, "req-1");
    EXPECT_EQ(reply->module.version, "2.0");
    EXPECT_EQ(reply->meta.profile.at("p"), "v");
    // One route came with the request and the handler adds one of its own, under the node
    // "plugin".
    ASSERT_EQ(reply->meta.routes.size(), 2u);
    const auto added =
        std::find_if(reply->meta.routes.begin(),
                     reply->meta.routes.end(),
                     [](const format::Message::Route &route) { return route.node == "plugin"; });
    ASSERT_NE(added, reply->meta.routes.end());
    // The time itself varies between runs, so only its length is compared: 20 characters, as in
    // the sample.
    EXPECT_EQ(added->time.size(), std::string("01.01.2024, 10:00:00").size());
    std::ostringstream agent;
    crypto::tools::writeUserAgent(agent, crypto::tools::clientInfo());
    EXPECT_EQ(reply->meta.userAgent, agent.str());
    EXPECT_EQ(reply->error, "");
    EXPECT_EQ(reply->errorMessage, "");
}

TEST_F(MessageHandlerTest, Base64IsDecodedForTheMethodAndTheResultEncodedBack)
{
    // The request holds the encoded form, while the method must see the eight raw bytes, control
    // characters included.
    const auto reply = handler->handle(request("echo", base64::encode("\x01\x02 bytes"), "base64"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(fake.seenData, "\x01\x02 bytes");
    EXPECT_EQ(reply->method.result, base64::encode("\x01\x02 bytes"));
    EXPECT_EQ(reply->meta.content.transferEncoding, "base64");
}

TEST_F(MessageHandlerTest, DataAlreadyDecodedIsNotDecodedAgainButTheReplyKeepsTheEncoding)
{
    // The second argument says the data has already been decoded. "QUJD" is itself valid base64
    // for "ABC", so a second decoding would show up as "ABC" in seenData. The result is still
    // encoded, giving "UVVKRA==".
    const auto reply = handler->handle(request("echo", "QUJD", "base64"), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(fake.seenData, "QUJD");
    EXPECT_EQ(reply->method.result, base64::encode("QUJD"));
    EXPECT_EQ(reply->meta.content.transferEncoding, "base64");
}

TEST_F(MessageHandlerTest, FailuresAreAnsweredWithTheirCodesAndTexts)
{
    // Each row is one request and the reply and log line it must give. The first three fail before
    // any fake method runs: an unknown encoding, an unknown module and an unknown method. The
    // others reach a method that throws. In the cryptoki row the hexadecimal 0x9ce4 is the same
    // number as the decimal code 40164.
    const struct
    {
        const char *method;
        const char *encoding;
        const char *module;
        const char *code;
        // Null where the text is not fixed by the test; then it only has to be non-empty.
        const char *error;
        // Only the beginning is compared, so a row may stop before details it does not pin down.
        const char *errorMessageStart;
        const char *logLine;
    } cases[] = {
        {"echo",
         "zip",
         "fake",
         "20010",
         "Неподдерживаемый механизм конвертации",
         "20010 Application",
         "warning: session: message handler warning: 20010 Application"},
        {"echo",
         "",
         "nobody",
         "20005",
         "Не найден метод",
         "20005 Application 'Не найден метод': echo",
         "info: session: message handler got unsupported method \"echo\" for module \"nobody\""},
        {"missing",
         "",
         "fake",
         "20005",
         "Не найден метод",
         "20005 Application",
         "info: session: message handler got unsupported method \"missing\" for module \"fake\""},
        {"application",
         "",
         "fake",
         "20013",
         "Отсутствует реализация",
         "20013 Application",
         "warning: session: message handler warning: 20013 Application"},
        {"cancel",
         "",
         "fake",
         "20003",
         "Операция отменена пользователем",
         "20003 Application",
         "info: session: message handler cancelled. 20003 Application"},
        {"crypto",
         "",
         "fake",
         "30001",
         "Не найден закрытый ключ",
         "30001 ",
         "warning: session: message handler crypto warning: 30001 "},
        {"cryptoki",
         "",
         "fake",
         "40164",
         "token error ckr_pin_locked, code = 0x9ce4(ckr_pin_locked)",
         "40164 Cryptoki 'PIN-код заблокирован'",
         "warning: session: message handler cryptoki warning: 40164 Cryptoki"},
        {"system",
         "",
         "fake",
         "5",
         nullptr,
         "5 ",
         "warning: session: message handler system warning: 5 "},
        {"xml",
         "",
         "fake",
         "31006",
         "Ошибка при разборе DOM",
         "31006 Xml",
         "warning: session: message handler xml warning: 31006 Xml"},
        {"foreign",
         "",
         "fake",
         "20001",
         "foreign failure",
         "20001 Application 'Общая ошибка': foreign failure",
         "warning: session: message handler warning: 20001 Application 'Общая ошибка': foreign "
         "failure"},
        {"alien",
         "",
         "fake",
         "20001",
         "unknown exception",
         "20001 Application",
         "warning: session: message handler warning: 20001 Application"},
    };

    // The log is created inside the loop so that each row is checked against its own output. The
    // method name is added to the failure messages, since all rows share the same checks.
    for (const auto &c : cases) {
        SeverityLog logs;
        const auto reply = handler->handle(request(c.method, "abc", c.encoding, c.module));
        ASSERT_TRUE(reply) << c.method;
        EXPECT_EQ(reply->code, c.code) << c.method;
        if (c.error) {
            EXPECT_EQ(reply->error, c.error) << c.method;
        } else {
            EXPECT_FALSE(reply->error.empty()) << c.method;
        }
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with the expected text.
        EXPECT_EQ(reply->errorMessage.rfind(c.errorMessageStart, 0), 0u)
            << c.method << ": " << reply->errorMessage;
        // A failed reply carries neither a result nor an encoding. In the first row even the
        // requested "zip" is not repeated.
        EXPECT_EQ(reply->method.result, "") << c.method;
        EXPECT_EQ(reply->meta.content.transferEncoding, "") << c.method;
        EXPECT_NE(logs.text().find(c.logLine), std::string::npos)
            << c.method << ": " << logs.text();
    }
}

TEST_F(MessageHandlerTest, AnErrorCopyIsAnsweredWithItsOwnCodeAndNoMethodRuns)
{
    // The method is a valid one, so the filled error field alone must keep echo from running.
    auto copy = request("echo", "");
    copy->error = "Ошибка при формировании файла";
    copy->code = "20024";
    copy->errorMessage = "20024 Application 'Ошибка при формировании файла'";
    const auto reply = handler->handle(copy);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, "20024");
    EXPECT_EQ(reply->errorMessage, copy->errorMessage);
    EXPECT_EQ(reply->error, copy->error);
    // Not even the registry is asked for when the request already carries an error.
    EXPECT_EQ(fake.registryCalls, 0);

    // Nothing is thrown here. Creating the exception is enough to leave its text as the last
    // error, which the bare request below picks up.
    exception::ApplicationException(20009);
    // With an error but no code or message, the reply falls back to the general code 20001, while
    // its message comes from the last-error store. The two therefore show different numbers, 20001
    // and 20009.
    auto bare = request("echo", "");
    bare->error = "cannot read the request file";
    const auto general = handler->handle(bare);
    ASSERT_TRUE(general);
    EXPECT_EQ(general->code, "20001");
    EXPECT_EQ(general->errorMessage, "20009 Application 'Файл не найден'");
}

TEST_F(MessageHandlerTest, CloseAndAnEndedSessionGiveNoReply)
{
    SeverityLog logs;
    EXPECT_FALSE(handler->handle(request("close")));
    EXPECT_NE(
        logs.text().find("warning: session: message handler interrupted by orvalen.entension"),
        std::string::npos);
    // The handler was built from this pointer but must not keep the session alive: once the
    // fixture lets go, a request that would otherwise succeed gets no reply.
    session.reset();
    EXPECT_FALSE(handler->handle(request("echo", "x")));
}

TEST_F(MessageHandlerTest, LastErrorKeepsTheStoreAndTheNextSuccessResetsIt)
{
    handler->handle(request("foreign"));
    // The lastError method succeeds, yet it must leave the store as it was. Its result and the
    // direct read after it both still show the earlier failure, and only the echo that follows
    // resets the text to code 0.
    const auto last = handler->handle(request("lastError"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->method.result, "20001 Application 'Общая ошибка': foreign failure");
    EXPECT_EQ(lastErrorText(), "20001 Application 'Общая ошибка': foreign failure");
    handler->handle(request("echo", "x"));
    EXPECT_EQ(lastErrorText(), "0 Application 'Успешное выполнение операции'");
}

TEST_F(MessageHandlerTest, TenMebibyteReplyPassesAndOneByteMoreGives20023)
{
    // An empty result makes the serialized reply pure overhead. Each "x" then adds exactly one
    // byte, as it needs no JSON escaping and no encoding was requested. With a limit of 10485760
    // bytes and an overhead of 400, for instance, 10485360 characters would just fit. This works
    // only while the other reply fields keep their length between calls.
    const auto probe = handler->handle(request("sized", "0"));
    ASSERT_TRUE(probe);
    const std::size_t overhead = format::to_json(*probe).size();
    const std::size_t fits = MessageHandler::maxReplySize - overhead;

    const auto passing = handler->handle(request("sized", std::to_string(fits)));
    ASSERT_TRUE(passing);
    EXPECT_EQ(passing->code, "0");
    EXPECT_EQ(format::to_json(*passing).size(), MessageHandler::maxReplySize);

    const auto failing = handler->handle(request("sized", std::to_string(fits + 1)));
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->code, "20023");
    // The oversized result is dropped rather than cut, so the error reply itself stays small.
    EXPECT_EQ(failing->method.result, "");
    EXPECT_EQ(failing->meta.content.transferEncoding, "");
    EXPECT_EQ(failing->error, "Превышен максимальный размер ответа в 10 Мбайт");
}

TEST_F(MessageHandlerTest, TheHandlerSetIsMadeOnceAndTheRegistryTakenOnce)
{
    int sourceCalls = 0;
    // Declared before the handler, which keeps a pointer to it, so that it is destroyed after the
    // handler.
    FakeHandler other;
    MessageHandler counting(session, [&](Session &) {
        ++sourceCalls;
        return std::vector<module::IHandler *>{&other};
    });
    // Two requests are needed: the first makes the handler set and the second has to reuse it.
    counting.handle(request("echo", "1"));
    counting.handle(request("echo", "2"));
    EXPECT_EQ(sourceCalls, 1);
    EXPECT_EQ(other.registryCalls, 1);
}

// Runs without the fixture because it needs modules loaded from disk. No handler source is passed,
// so the handlers must come from the session.
TEST(MessageHandlerSession, RequestsReachTheHandlersOfTheSessionsAttachedModules)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("dispatch-%%%%-%%%%");
    fs::create_directories(folder);
    // The library is copied under the name libsystem.so into the folder given to the session, and
    // requests then address it as module "system".
    fs::copy_file(fs::path(SESSION_FIXTURES_DIR) / "libfixture_system.so", folder / "libsystem.so");
    {
        auto host = boost::make_shared<Session>(
            format::coreDescriptor.format.category, folder, folder / ".cache");
        // The configuration is loaded before the modules are attached, and the check below makes
        // sure that exactly one was found.
        host->loader().load(boost::make_shared<format::Config>(format::coreDescriptor));
        host->attachModules();
        ASSERT_EQ(host->modules().size(), 1u);
        const MessageHandler handler(host);

        auto echo = boost::make_shared<format::Message>();
        echo->module.type = "system";
        echo->method.type = "echo";
        echo->method.data = "привет";
        const auto reply = handler.handle(echo);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, "0");
        EXPECT_EQ(reply->method.result, "привет");

        // A copy changes only the module type, so the 20005 answer can be put down to the module
        // that is not attached.
        auto other = boost::make_shared<format::Message>(*echo);
        other->module.type = "crypto";
        const auto missing = handler.handle(other);
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->code, "20005");
        // The session is torn down while the handler still exists. Both leave scope at the end of
        // the block, before the folder with the library is removed.
        host->teardown();
    }
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
}
