// Signing after the signing dialog, on the offscreen platform: the request goes through the
// dispatcher, the dialog runs with this module's services and signs with the fakes.
#include "crypto/crypto_core/crypto_exception.h"
#include "dialog_testing.h"
#include "session/ihandler.h"
#include "session/message_handler.h"
#include "signature_request.h"
#include "signing_fakes.h"
#include "signing_services.h"
#include "ui/base_visualization_dialog.h"
#include "ui/document_item_widget.h"
#include "ui/gui_registry.h"
#include "ui/person_available.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

/// The two signing methods as the module registers them, over a test session.
class SigningMethods final : public module::IHandler
{
public:
    explicit SigningMethods(boost::weak_ptr<Session> session)
        : session_(std::move(session))
    {}

    std::string type() override { return "crypto"; }

    MethodRegistry methodRegistry() override
    {
        MethodRegistry registry;
        // The two entries differ in `asV2` alone. It is captured by value because the loop
        // variable is gone by the time a request calls the method, while `this` ties the registry
        // to the life of this object.
        for (const bool asV2 : {false, true}) {
            registry.emplace(asV2 ? "signatureV2" : "signature",
                             [this, asV2](const MessagePtr &message) {
                                 return module::internal::signature(
                                     session_, message, asV2, module::internal::signingServices());
                             });
        }
        return registry;
    }

private:
    boost::weak_ptr<Session> session_;
};

// Members are built in the order they are declared: the fakes' back ends are in place before the
// session and the handler exist, and go back after both have ended. `methods` stands before
// `handler`, whose callback hands out its address.
class SigningDialogRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ui::fixtures::useOwnEdition();
        ui::initResources();
    }

    /// The reply to a request answered on a worker while this (GUI) thread runs the dialog;
    /// every signing dialog that is shown and idle gets Sign pressed once.
    MessagePtr answer(const std::string &method, const std::string &data)
    {
        auto message = boost::make_shared<format::Message>();
        message->id = "req";
        message->module.type = "crypto";
        message->method.type = method;
        message->method.data = data;
        QTimer presser;
        // The ticks run on this thread, inside the event processing of `spinUntil`, so `pressed`
        // and `shown` need no lock although a worker handles the request.
        QObject::connect(&presser, &QTimer::timeout, [this] {
            for (auto *widget : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<ui::BaseVisualizationDialog *>(widget);
                // The timer keeps firing while a dialog signs and closes; comparing with `pressed`
                // keeps a later tick from clicking the same dialog again.
                if (dialog && dialog->isVisible() && dialog->isIdle() && dialog != pressed) {
                    auto *sign = dialog->findChild<QPushButton *>("signButton");
                    if (sign && sign->isEnabled()) {
                        // Set before the click, because `click()` runs the connected slots at once
                        // and a slot that processes events could let the next tick in.
                        pressed = dialog;
                        ++shown;
                        sign->click();
                    }
                }
            }
        });
        presser.start(20);
        MessagePtr reply;
        std::atomic<bool> done{false};
        // `handle` blocks until the reply is there, and the dialog needs this thread's event loop,
        // so the request cannot be handled here.
        std::thread worker([&] {
            reply = handler.handle(message);
            done = true;
        });
        ui::fixtures::spinUntil([&] { return done.load(); }, 120000);
        // The join comes before `reply` is returned: from then on the worker no longer touches it
        // or the other locals it captured by reference.
        worker.join();
        // A later dialog may be allocated at the address of the one that has gone, and would be
        // passed over if the old pointer stayed.
        pressed = nullptr;
        return reply;
    }

    // Builds a request for two files, `a.txt` with the bytes "one" and `b.txt` with "two". Without
    // `dialog` the `visualization` member is left out altogether, which is what selects direct
    // signing.
    static std::string request(const std::string &type, bool dialog)
    {
        return R"({"files":[{"id":"1","name":"a.txt","content":"b25l","contentEncoding":"base64"},)"
               R"({"id":"2","name":"b.txt","content":"dHdv","contentEncoding":"base64"}],)"
               R"("type":")"
               + type + R"(","certificate":{"content":")"
               + SigningFakes::certificateDocument().content + R"(","contentEncoding":"base64"})"
               + (dialog ? R"(,"visualization":{"persistent":"false"}})" : "}");
    }

    SigningFakes fakes;
    ui::fixtures::TestSession test;
    SigningMethods methods{test.session};
    MessageHandler handler{test.session,
                           [this](Session &) { return std::vector<module::IHandler *>{&methods}; }};
    // Compared by address and not dereferenced, so it may outlive its dialog for a moment.
    QObject *pressed = nullptr;
    // Counts presses of Sign, not windows seen: a dialog whose button stays disabled leaves it at
    // 0.
    int shown = 0;
};

TEST_F(SigningDialogRoad, TheReplyEqualsTheDirectOneInBothForms)
{
    for (const char *method : {"signature", "signatureV2"}) {
        SCOPED_TRACE(method);
        const MessagePtr direct = answer(method, request("attached", false));
        // Fatal, since the comparisons below mean nothing if the direct reply is an error.
        ASSERT_EQ(direct->code, "0") << direct->error;
        EXPECT_EQ(shown, 0);
        const MessagePtr viaDialog = answer(method, request("attached", true));
        ASSERT_EQ(viaDialog->code, "0") << viaDialog->error;
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(viaDialog->method.result, direct->method.result);
        // Equal results could both be empty or wrong; finding the encoded fake signature of the
        // first file shows that the creator's output reached the reply.
        EXPECT_NE(direct->method.result.find(base64::encode("SIG:one")), std::string::npos);
        // The count runs on across calls of `answer`, and the next method again expects 0 after
        // its direct request.
        shown = 0;
    }
    // Both roads signed the two documents last to first, each time.
    EXPECT_EQ(fakes.script.signedBytes,
              (std::vector<std::string>{"two", "one", "two", "one", "two", "one", "two", "one"}));
}

TEST_F(SigningDialogRoad, AFailingSigningGivesItsCode)
{
    // The return type is spelled out because the body has no return statement: it would be deduced
    // as void, which does not convert to a function returning `Stream`.
    fakes.script.sign = [](const std::string &) -> Stream {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30036));
    };
    const MessagePtr reply = answer("signature", request("attached", true));
    // One press shows that the error arose after the user's consent, not while the request was
    // being checked.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(reply->code, "30036");
    EXPECT_FALSE(reply->errorMessage.empty());
    EXPECT_TRUE(reply->method.result.empty());
}

TEST_F(SigningDialogRoad, APersistentValueThatReadsTrueIsRefusedWithoutADialog)
{
    for (const char *value : {"TRUE", "1", "true"}) {
        std::string data = request("attached", true);
        // Replaces the five letters of "false" inside their quotes, so the value stays a JSON
        // string: "1" gives `"persistent":"1"`.
        data.replace(data.find("false"), 5, value);
        const MessagePtr reply = answer("signature", data);
        EXPECT_EQ(reply->code, "30025") << value;
    }
    // Checked after the loop, where the count covers all three values.
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(fakes.script.signedBytes.empty());
}

TEST_F(SigningDialogRoad, HeadlessIsCancelledAtOnce)
{
    ::setenv(ui::headlessVariable, "1", 1);
    const auto started = std::chrono::steady_clock::now();
    const MessagePtr reply = answer("signatureV2", request("detached", true));
    ::unsetenv(ui::headlessVariable);
    EXPECT_EQ(reply->code, "20003");
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(fakes.script.signedBytes.empty());
    // Far below the 120000 given to `spinUntil`, so an answer that came only because waiting ran
    // out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SigningDialogRoad, TheHashServiceUsesTheCertificatesAlgorithmAndProvider)
{
    auto provider = boost::make_shared<FakeProvider>(
        80, L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
    provider->ownAlgorithms = {"1.2.643.7.1.1.2.2"};
    std::string asked;
    provider->makeHash = [&asked](boost::string_view algorithm) {
        asked = std::string(algorithm);
        // The length is given because the middle byte is zero; a plain C string would end after
        // the first byte.
        return boost::shared_ptr<crypto::IHash>(
            boost::make_shared<FakeHash>(std::string("\x1A\x00\x2B", 3)));
    };
    auto certificate = makeCertificate("der");
    certificate->digestOid = "1.2.643.7.1.1.2.2";
    certificate->keyProvider = provider;
    FileInfo document;
    document.content = "abc";
    const auto services = module::internal::signingServices();
    ASSERT_TRUE(services.hash);
    // Two upper-case hex digits per byte, leading zeros kept: 1A, 00, 2B.
    EXPECT_EQ(services.hash(document, certificate), "1A002B");
    EXPECT_EQ(asked, "1.2.643.7.1.1.2.2");
    // A word-named digest is made in process.
    certificate->digestOid = "sha256";
    // The well-known SHA-256 of "abc", in lower case, unlike the provider's digest above. The
    // certificate still carries the fake provider, whose hash would have given "1A002B".
    EXPECT_EQ(services.hash(document, certificate),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SigningServices, ThePreviewFindsTheSignedElementByXPathThroughTheLentLookup)
{
    const auto services = module::internal::signingServices();
    ASSERT_TRUE(services.elementPath);
    using Row = ui::DocumentItemWidget;
    const QString text = QStringLiteral(
        "<s:E xmlns:s='urn:s'><s:B><p>one</p></s:B><s:B Id='b'><p>two</p><p>three</p></s:B></s:E>");
    // The path takes the root, its second child named B whatever the prefix, and that child's
    // second `p`: "one" and "two" are passed over and "three" is left.
    const Row::ElementRange range =
        Row::locateElementByXPath(text, L"/*/*[local-name()='B'][2]/p[2]", services.elementPath);
    ASSERT_TRUE(range.found);
    // `end` is exclusive and both ends count characters of `text`; the range holds the element's
    // text without its tags.
    EXPECT_EQ(text.mid(range.start, range.end - range.start), "three");
    // A text that does not parse marks nothing.
    EXPECT_FALSE(
        Row::locateElementByXPath(QStringLiteral("<s:E>"), L"/*", services.elementPath).found);
}

} // namespace
