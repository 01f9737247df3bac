// CMS signatures with token keys through the creators: the soft token signs inside the
// engine, a person types the PIN into the real dialog, openssl checks the result.

#include "crypto/cryptoki/pkcs11.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/signature_creator.h"
#include "crypto/cryptoki/signature_factory.h"
#include "crypto/ssl/certificate.h"
#include "token_fixture.h"
#include "shared/path_registry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using softtoken::testing::userPin;

namespace {

/// A person at the PIN dialog: types each PIN of the list into the next dialog shown and
/// presses its default button; dialogs beyond the list are cancelled.
class Person final
{
public:
    explicit Person(std::vector<std::string> pins)
        : pins(std::move(pins))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(5);
    }

    int dialogsSeen() const { return seen; }

private:
    void tick()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QDialog *>(widget);
            if (!dialog || !dialog->isVisible() || dialog == last) {
                continue;
            }
            auto *edit = dialog->findChild<QLineEdit *>();
            if (!edit) {
                continue;
            }
            last = dialog;
            if (seen >= pins.size()) {
                ++seen;
                dialog->reject();
                return;
            }
            edit->setText(QString::fromStdString(pins[seen++]));
            for (auto *button : dialog->findChildren<QPushButton *>()) {
                if (button->isDefault()) {
                    button->click();
                    return;
                }
            }
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(edit, &enter);
            return;
        }
    }

    std::vector<std::string> pins;
    std::size_t seen = 0;
    QTimer timer;
    QPointer<QDialog> last;
};

template <class Done>
bool spinUntil(Done done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return done();
}

struct KeyCase
{
    const char *name;
    std::vector<std::string> generate;
    const char *digest;
    const char *mechanism;
};

const KeyCase gost256{"gost256", {"-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"},
                      "-md_gost12_256", "mechanism=0x1201"};
const KeyCase gost512{"gost512", {"-algorithm", "gost2012_512", "-pkeyopt", "paramset:A"},
                      "-md_gost12_512", "mechanism=0xd4321006"};
const KeyCase rsa{"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha256",
                  "mechanism=0x1"};

class TokenCreator : public cryptoki::testing::TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // The dialogs of the own edition.
        const auto config = PathRegistry::userConfigFile();
        boost::filesystem::create_directories(config.parent_path());
        std::ofstream(config.string(), std::ios::binary | std::ios::trunc)
            << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
            << R"("category":"orvalen.plugin"}})";
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        document = writeFile("document.txt", std::string(50000, 'd') + "подпись\n");
        trace = work() + "/trace";
        traceTo(trace);
    }

    void TearDown() override
    {
        token.reset();
        TokenTest::TearDown();
    }

    /// A key and its self-signed certificate on the token; the certificate as DER.
    std::string importPair(const KeyCase &each,
                           const std::string &usage = "critical,digitalSignature",
                           bool onToken = true)
    {
        const std::string key = work() + "/" + each.name + ".key";
        certificateFile = work() + "/" + each.name + ".pem";
        std::vector<std::string> generate{"genpkey"};
        generate.insert(generate.end(), each.generate.begin(), each.generate.end());
        generate.insert(generate.end(), {"-out", key});
        openssl(generate);
        openssl({"req", "-x509", "-new", "-key", key, "-subj", std::string("/CN=") + each.name,
                 each.digest, "-days", "2", "-set_serial", "0x80AB01", "-addext",
                 "keyUsage=" + usage, "-out", certificateFile});
        if (onToken) {
            admin({"import-key", "--slot", "0", "--key", key, "--id", each.name},
                  std::string(userPin) + "\n");
            admin({"import-cert", "--slot", "0", "--cert", certificateFile, "--id", each.name});
        }
        return openssl({"x509", "-in", certificateFile, "-outform", "DER"});
    }

    boost::shared_ptr<cryptoki::Device> device() const
    {
        const auto devices = token->devices();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : *devices.begin();
    }

    /// Signs on a worker thread while a person plays `steps` on the PIN dialogs.
    std::unique_ptr<std::stringstream> sign(const crypto::SignatureFactory::Creator &creator,
                                            const std::string &der,
                                            std::vector<std::string> pins,
                                            std::exception_ptr &failure)
    {
        Person person(std::move(pins));
        std::unique_ptr<std::stringstream> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                std::ifstream input(document, std::ios::binary);
                result = creator(boost::make_shared<ssl::Certificate>(der), input);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        spinUntil([&] { return done.load(); }, 30000);
        worker.join();
        return result;
    }

    bool verifies(const std::string &signature, bool detached)
    {
        const std::string path = writeFile("signature.p7s", signature);
        std::vector<std::string> arguments{"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                           path, "-CAfile", certificateFile, "-out",
                                           work() + "/verified.out"};
        if (detached) {
            arguments.insert(arguments.end(), {"-content", document});
        }
        const auto result = opensslResult(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.exitCode == 0 && readFile(work() + "/verified.out") == readFile(document);
    }

    /// The trace lines that name `function`.
    std::vector<std::string> traced(const std::string &function) const
    {
        std::vector<std::string> found;
        for (const auto &line : lines(trace)) {
            if (line.find(" " + function + " ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    static std::string describe(const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            return error.what();
        } catch (...) {
            return "unknown";
        }
    }

    template <class Error>
    static int codeOf(const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const Error &error) {
            return error.code().value();
        } catch (...) {
            return -1;
        }
    }

    std::unique_ptr<TestToken> token;
    std::string document;
    std::string trace;
    std::string certificateFile;
};

TEST_F(TokenCreator, AttachedAndDetachedSignaturesVerifyForEachKeyType)
{
    for (const auto *each : {&gost256, &gost512, &rsa}) {
        SCOPED_TRACE(each->name);
        const std::string der = importPair(*each);
        for (const bool detached : {true, false}) {
            std::unique_ptr<crypto::SignatureFactory::Creator> creator;
            if (detached) {
                creator = std::make_unique<cryptoki::binary::detached::Creator>(device(),
                                                                                 std::vector<crypto::SignedAttribute>{});
            } else {
                creator = std::make_unique<cryptoki::binary::attached::Creator>(device(),
                                                                                 std::vector<crypto::SignedAttribute>{});
            }
            std::exception_ptr failure;
            const auto signature = sign(*creator, der, {userPin}, failure);
            ASSERT_FALSE(failure) << describe(failure);
            ASSERT_TRUE(signature);
            EXPECT_TRUE(verifies(signature->str(), detached));
        }
        const auto signs = traced("C_SignInit");
        ASSERT_FALSE(signs.empty());
        EXPECT_NE(signs.back().find(each->mechanism), std::string::npos) << signs.back();
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token->setCacheMode(false, true);
    }
}

TEST_F(TokenCreator, KeyAndSessionAreReleasedLogoutBeforeClose)
{
    const std::string der = importPair(gost256);
    cryptoki::binary::detached::Creator creator(device(), {});
    std::exception_ptr failure;
    ASSERT_TRUE(sign(creator, der, {userPin}, failure));
    ASSERT_FALSE(failure);
    const auto all = lines(trace);
    std::vector<std::string> tail;
    for (const auto &line : all) {
        for (const char *function : {" C_Sign ", " C_Logout ", " C_CloseSession "}) {
            if (line.find(function) != std::string::npos) {
                tail.push_back(function);
            }
        }
    }
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{" C_Sign ", " C_Logout ", " C_CloseSession "}));
}

TEST_F(TokenCreator, RefusalsComeInOrderAndBeforeAnyPin)
{
    // No digitalSignature: 30029 before the missing certificate and before any PIN.
    const std::string foreign = importPair(rsa, "critical,keyEncipherment", false);
    cryptoki::binary::attached::Creator creator(device(), {});
    std::exception_ptr failure;
    EXPECT_FALSE(sign(creator, foreign, {}, failure));
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30029);

    // A certificate the token does not hold: 30019, still no PIN.
    const std::string absent = importPair(gost256, "critical,digitalSignature", false);
    failure = nullptr;
    EXPECT_FALSE(sign(creator, absent, {}, failure));
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30019);
    EXPECT_TRUE(traced("C_Login").empty());
    // Every session opened was closed.
    EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
}

TEST_F(TokenCreator, ACSignFailureInsideTheEngineRaisesTheTokensResult)
{
    const std::string der = importPair(gost256);
    injectFrom(writeFile("inject", "* C_Sign 0x5 1\n"));
    cryptoki::binary::detached::Creator creator(device(), {});
    std::exception_ptr failure;
    EXPECT_FALSE(sign(creator, der, {userPin}, failure));
    EXPECT_EQ(codeOf<cryptoki::exception::CryptokiException>(failure), cryptoki::errorCode(5));
    EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
}

TEST_F(TokenCreator, TheFactoryBuildsCmsCreatorsAndNamesTheFiles)
{
    struct Case
    {
        const char *type;
        const char *require;
        const char *path;
        const char *name;
        bool transformer;
    };
    const Case cases[] = {
        {"attached", "", "act.pdf", ".pdf.p7s", false},
        {"detached", "1", "a.b.txt", ".txt.sig", true},
        {"detached", "yes", "", ".sig", false},
        {"attached", "TRUE", "x", ".p7s", true},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(std::string(each.type) + " " + each.require);
        cryptoki::SignatureFactory factory(device(), each.type);
        crypto::format::Signature request;
        request.type = each.type;
        request.timestamp.require = each.require;
        FileInfo file;
        file.path = each.path;
        EXPECT_EQ(factory.fileName(file), each.name);
        EXPECT_TRUE(factory.creator(request));
        EXPECT_EQ(static_cast<bool>(factory.transformer(request)), each.transformer);
        EXPECT_FALSE(factory.validator);
    }
    for (const char *type : {"Attached", "smev", ""}) {
        try {
            cryptoki::SignatureFactory factory(device(), type);
            ADD_FAILURE() << type;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30009);
        }
    }
}

} // namespace
