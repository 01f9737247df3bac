/*
 * Checks how a container's password gets from the user to the key. Some tests call login on a
 * WincryptAuthHandle directly; others open a PrivateKey or install a Certificate while scripted
 * steps play the user on the PIN dialog. The fixture prepares a provider, a container protected by
 * "right" and a certificate linked to it. Work that may show a dialog goes through withPerson,
 * which runs it on a worker thread while the calling thread spins. Results are read from the count
 * of dialogs, the error codes thrown and what a session's cache holds afterwards.
 */
#include "crypto/wincrypt/wincrypt_auth_handle.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/provider.h"
#include "fixture.h"
#include "session/session.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "testing/severity_log.h"
#include "ui/show_pin_dialog.h"
#include "ui/tests/dialog_testing.h"

#include <QKeyEvent>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace orvalen::plugin::wincrypt {
namespace {

using ui::fixtures::PinWidgets;
using ui::fixtures::Step;

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const std::string kSignalCom = "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider";
// The text of a refusal that leaves more than one attempt. The colour belongs to the edition
// chosen in SetUp; the portal edition, tested at the end, has the same words in another colour.
const std::wstring kOwnWrong = L"<html style='color: #CF1818;'> Неверный пароль</html>";

// Enters text as key events, so the edit handles it as typing instead of having its content set.
// The lambda keeps only the pointer, so the text has to outlive the step, as string literals do.
Step type(const char *text)
{
    return [text](ui::PinDialog *dialog) {
        QLineEdit *edit = PinWidgets(dialog).edit;
        for (const QChar character : QString::fromUtf8(text)) {
            // The character travels as the event's text, so one unknown key code serves for all of
            // them, Cyrillic included.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
            QApplication::sendEvent(edit, &press);
            QApplication::sendEvent(edit, &release);
        }
        return true;
    };
}

Step pressOk()
{
    return [](ui::PinDialog *dialog) {
        PinWidgets(dialog).ok->click();
        return true;
    };
}

// Belongs before pressOk in a script, because the choice has to stand when the password is
// submitted. It sets the box rather than toggling it, so a box that is already ticked stays
// ticked.
Step tickRemember()
{
    return [](ui::PinDialog *dialog) {
        PinWidgets(dialog).remember->setChecked(true);
        return true;
    };
}

/// Counts the stand-in's own password prompts and cancels them.
DWORD countPrompt(const STANDIN_PROMPT_INFO *, LPSTR, DWORD, void *context)
{
    // The context is the counter passed to StandInSetPasswordPrompt. It is atomic because the call
    // may come from withPerson's worker while the test's own thread is running.
    ++*static_cast<std::atomic<int> *>(context);
    return ERROR_CANCELLED;
}

Step pressCancel()
{
    return [](ui::PinDialog *dialog) {
        PinWidgets(dialog).cancel->click();
        return true;
    };
}

/// Waits until the dialog shows an error line, so that the next entry follows the refusal.
Step expectWrong()
{
    // False means the line is not there yet. The match is on a part of the text, so it accepts the
    // plain refusal as well as the warning about the last attempt, which starts with the same
    // words.
    return [](ui::PinDialog *dialog) {
        return PinWidgets(dialog).errorShown().contains(QString::fromUtf8("Неверный пароль"));
    };
}

class ContainerPasswordTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        // The edition decides the colour in the error texts, so it is settled first; kOwnWrong
        // holds only for this one.
        ui::fixtures::useOwnEdition();
        BackEndTest::SetUp();
        installProvider(kCp2012, 80);
    }

    /// A certificate bound to a container of `provider` protected by "right".
    boost::shared_ptr<Certificate> locked(const std::string &provider = kCp2012)
    {
        // The serial number matters beyond the certificate: it is the key under which a remembered
        // password is cached. Tests that make a second container with a password therefore give it
        // another serial, 0x0A0B0D.
        const std::string der = containerWithCertificate(
            utf8ToWide(provider), L"locked", 80, "gost2012_256", "0x0A0B0C", "right");
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        // Linking tells the certificate which container holds its key. A certificate made from the
        // same bytes but not linked knows no container, which other tests rely on.
        EXPECT_TRUE(certificate->linkToContainer(Provider(80, utf8ToWide(provider), boost::none),
                                                 L"locked"));
        // Kept on disk for the openssl check of a signed message, which needs the signer's
        // certificate as a file.
        writeFile("signer.der", der);
        return certificate;
    }

    // Opens a container without giving a password. This succeeds for a protected one too, since
    // the password is needed only when the private key is used. CRYPT_SILENT keeps the provider
    // from showing a window of its own. The caller releases the context; after a failure it is 0
    // and the test is already marked as failed.
    static ::HCRYPTPROV open(const std::string &provider, const std::wstring &container)
    {
        ::HCRYPTPROV context = 0;
        EXPECT_TRUE(::CryptAcquireContextW(
            &context, container.c_str(), utf8ToWide(provider).c_str(), 80, CRYPT_SILENT));
        return context;
    }

    /// Runs `work` on a worker thread while a person plays `steps` on the dialogs shown;
    /// answers how many dialogs the person saw.
    template <class Work>
    static int withPerson(std::vector<Step> steps, Work work)
    {
        // Made before the worker starts, so the person is in place when the first dialog appears.
        ui::fixtures::Person person(std::move(steps));
        std::atomic<bool> done{false};
        // An exception that leaves a thread's function ends the whole program, so work that is
        // expected to throw has to catch inside its own lambda.
        std::thread worker([&] {
            work();
            done = true;
        });
        // Joining straight away would hang: widgets belong to this thread, and the worker would
        // wait for an answer to a dialog that can't run. Only once done is set does join return
        // promptly. After the join the test can read what the work wrote without further locking.
        ui::fixtures::spinUntil([&] { return done.load(); });
        worker.join();
        return person.dialogsSeen();
    }

    /// Signs a short content with the certificate's key; empty when it did not sign.
    static std::string signedBy(const boost::shared_ptr<Certificate> &certificate,
                                const boost::weak_ptr<Session> &session)
    {
        // The key lives only for this call, so each call opens the container anew. That is what
        // lets a second call show whether the password was remembered. Exceptions from the opening
        // pass through to the caller.
        PrivateKey key(certificate, session);
        std::istringstream in("content");
        std::stringstream out;
        return key.sign(in, out, 0, crypto::ICertificate::Der, {}) ? out.str() : std::string();
    }
};

TEST_F(ContainerPasswordTest, AFreshHandleAsksForTheContainer)
{
    auto certificate = locked();
    ::HCRYPTPROV context = open(kCp2012, L"locked");
    // The handle gets the address of the context and does not own it: the test releases the
    // context itself and leaves the handle alone after that.
    WincryptAuthHandle handle({}, certificate.get(), &context, "");
    // The tests see three statuses: 1 before any login, 0 after an accepted password and 2 after a
    // refused one.
    EXPECT_EQ(handle.status(), 1);
    EXPECT_EQ(handle.errorText(), L"");
    EXPECT_EQ(handle.maxAttempts(), boost::optional<int>(3));
    EXPECT_FALSE(handle.isLocked());
    EXPECT_FALSE(handle.attemptsExhausted());
    EXPECT_EQ(handle.category(), "category_csp");
    EXPECT_EQ(handle.id(), certificate->serialNumber());
    EXPECT_EQ(handle.caption(), L"locked");
    EXPECT_EQ(handle.prompt(), L"Введите пароль для доступа к ключевому контейнеру:\nlocked");
    EXPECT_EQ(handle.rememberText(), L"Запомнить пароль к контейнеру на сеанс работы");
    EXPECT_TRUE(handle.needsPassword());
    ::CryptReleaseContext(context, 0);
}

// Follows one handle through two refusals and a success, then a second handle through three
// refusals. With three attempts allowed, two refusals leave 3 - 2 = 1, so the error text changes
// to the warning while attemptsExhausted is still false.
TEST_F(ContainerPasswordTest, AttemptsAreCountedAndARightPasswordUnlocksTheKey)
{
    auto certificate = locked();
    ::HCRYPTPROV context = open(kCp2012, L"locked");
    WincryptAuthHandle handle({}, certificate.get(), &context, "");
    handle.login("wrong");
    EXPECT_EQ(handle.status(), 2);
    EXPECT_EQ(handle.errorText(), kOwnWrong);
    handle.login("wrong");
    EXPECT_FALSE(handle.attemptsExhausted());
    // The second refusal leaves one attempt: the warning with its icon.
    const std::wstring last = handle.errorText();
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check. The picture's data between this beginning and the ending checked below is left open.
    EXPECT_EQ(
        last.rfind(
            L"<html style='color: #CF1818;'><img style='float: left;' src='data:image/png;base64,",
            0),
        0u)
        << last;
    EXPECT_NE(last.find(L"'/> Неверный пароль. Осталась последняя попытка</html>"),
              std::wstring::npos)
        << last;
    // The last attempt is a full one: the right password is still accepted, and success clears the
    // earlier error text.
    handle.login("right");
    EXPECT_EQ(handle.status(), 0);
    EXPECT_EQ(handle.errorText(), L"");
    // The password now sits on the context: it signs without any prompt.
    HCRYPTHASH hash = 0;
    // Signing goes straight to the CryptoAPI with the context given to the handle. That context
    // was acquired silently, so the provider can't ask, and the signature succeeds only if login
    // left the password on it.
    ASSERT_TRUE(::CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
    ASSERT_TRUE(::CryptHashData(hash, reinterpret_cast<const BYTE *>("data"), 4, 0));
    // A GOST R 34.10-2012 signature with a 256-bit key is two 32-byte numbers, 64 bytes together.
    BYTE signature[64];
    DWORD size = sizeof signature;
    EXPECT_TRUE(::CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &size));
    ::CryptDestroyHash(hash);
    ::CryptReleaseContext(context, 0);

    // The variable now holds a new context. The first handle was given the address of this same
    // variable and must not be used from here on.
    context = open(kCp2012, L"locked");
    WincryptAuthHandle other({}, certificate.get(), &context, "");
    for (int i = 0; i < 3; ++i) {
        other.login("wrong");
    }
    EXPECT_TRUE(other.attemptsExhausted());
    // Running out of attempts has no status of its own. The status stays at 2, and
    // attemptsExhausted is what tells the last refusal from the earlier ones.
    EXPECT_EQ(other.status(), 2);
    ::CryptReleaseContext(context, 0);
}

TEST_F(ContainerPasswordTest, ACyrillicPasswordReachesTheProviderInItsCodePage)
{
    // Set through CryptoAPI, a password is Windows-1251: "Пароль-Ёж".
    const std::string der = containerWithCertificate(utf8ToWide(kCp2012),
                                                     L"cyrillic",
                                                     80,
                                                     "gost2012_256",
                                                     "0x0A0B0D",
                                                     "\xCF\xE0\xF0\xEE\xEB\xFC-\xA8\xE6");
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    ASSERT_TRUE(
        certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"cyrillic"));

    // The typed texts are UTF-8 while the container's password is in Windows-1251, so login has to
    // convert. For example, Ё is typed as D0 81 and must arrive as A8. The second entry adds a
    // rouble sign, which the code page lacks, and still opens the container. The third has Е in
    // place of Ё and is refused, so similar letters are not treated as equal.
    const struct
    {
        const char *typed;
        int status;
    } entries[] = {
        {"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-\xD0\x81\xD0\xB6", 0},
        // A character the code page lacks is left out, as the provider would never see it.
        {"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-\xD0\x81\xD0\xB6\xE2\x82\xBD", 0},
        {"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-\xD0\x95\xD0\xB6", 2},
    };

    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.typed);
        ::HCRYPTPROV context = open(kCp2012, L"cyrillic");
        // Each entry gets a new context and a new handle. An accepted password stays on its
        // context and could let a later wrong entry pass, and refusals would add up on a shared
        // handle.
        WincryptAuthHandle handle({}, certificate.get(), &context, "");
        handle.login(entry.typed);
        EXPECT_EQ(handle.status(), entry.status);
        ::CryptReleaseContext(context, 0);
    }
}

TEST_F(ContainerPasswordTest, CaptionsAndWhoAsks)
{
    auto certificate = locked();
    ::HCRYPTPROV context = open(kCp2012, L"locked");
    const std::string file = writeFile("container.key", "x");
    // The last argument names a key file. When the file exists the caption is its name without the
    // folders; the path below that does not exist is shown whole.
    EXPECT_EQ(WincryptAuthHandle({}, certificate.get(), &context, file).caption(),
              L"container.key");
    EXPECT_EQ(WincryptAuthHandle({}, certificate.get(), &context, "/no/such/key").caption(),
              L"/no/such/key");
    // Same bytes but no link to a container, so there is no name to show and the prompt ends right
    // after its line break.
    auto unbound =
        boost::make_shared<Certificate>(certificate->encoded(), crypto::ICertificate::Der);
    EXPECT_EQ(WincryptAuthHandle({}, unbound.get(), &context, "").prompt(),
              L"Введите пароль для доступа к ключевому контейнеру:\n");
    ::CryptReleaseContext(context, 0);

    // Whether a container is protected is not the handle's question (trying the key
    // silently answers it); a provider that asks for itself needs no dialog.
    makeContainer(utf8ToWide(kCp2012), L"open", 80);
    context = open(kCp2012, L"open");
    // The container "open" has no password, yet the answer is true. The caller has to try the key
    // silently first, or the user would be asked for nothing.
    EXPECT_TRUE(WincryptAuthHandle({}, certificate.get(), &context, "").needsPassword());
    ::CryptReleaseContext(context, 0);
    installProvider(kSignalCom, 80);
    auto signalCom = locked(kSignalCom);
    context = open(kSignalCom, L"locked");
    // Same kind of locked container, but under the Signal-COM provider, so the answer follows the
    // provider and not the container.
    EXPECT_FALSE(WincryptAuthHandle({}, signalCom.get(), &context, "").needsPassword());
    ::CryptReleaseContext(context, 0);
}

TEST_F(ContainerPasswordTest, TheKeyOpensThroughTheDialogAndSigns)
{
    auto certificate = locked();
    std::string message;
    // One dialog takes both entries. Waiting for the refusal in between keeps the second password
    // from being typed while the first is still being checked.
    withPerson({type("wrong"), pressOk(), expectWrong(), type("right"), pressOk()}, [&] {
        PrivateKey key(certificate);
        std::istringstream in("content");
        std::stringstream out;
        if (key.sign(in, out, 0, crypto::ICertificate::Der, {})) {
            message = out.str();
        }
    });
    ASSERT_FALSE(message.empty());
    openssl({"x509",
             "-inform",
             "DER",
             "-in",
             (work() / "signer.der").string(),
             "-out",
             (work() / "signer.pem").string()});
    const std::string cms = writeFile("message.p7s", message);
    // The signer is looked up in the given certificate file. The -noverify option skips only the
    // check of the signer's certificate chain, while the signature itself is still checked. The
    // output is the content taken out of the message, so the message has to carry it.
    EXPECT_EQ(openssl({"cms",
                       "-verify",
                       "-binary",
                       "-inform",
                       "DER",
                       "-in",
                       cms,
                       "-noverify",
                       "-certfile",
                       (work() / "signer.pem").string()}),
              "content");
}

// Covers a key that opens but does not match the certificate. Both containers have the password
// "right", so after the swap the password is correct for the foreign key, and only a comparison
// with the certificate's public key can show the mismatch.
TEST_F(ContainerPasswordTest, TheRightPasswordOfAnotherContainersKeyIsNoWrongOneAndSignsNothing)
{
    auto certificate = locked();
    containerWithCertificate(
        utf8ToWide(kCp2012), L"spare", 80, "gost2012_256", "0x0A0B0D", "right");
    // "locked" keeps its public key, the certificate's, but holds the private key of "spare".
    boost::filesystem::path own;
    boost::filesystem::path spare;
    for (boost::filesystem::recursive_directory_iterator it(root()), end; it != end; ++it) {
        // Both containers keep their key under the same file name, so the folder around it tells
        // which one was found.
        if (it->path().filename() == "exchange.key") {
            (it->path().parent_path().filename() == "locked" ? own : spare) = it->path();
        }
    }
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(spare.empty());
    // The target already exists, and without this option copy_file reports an error instead of
    // replacing it.
    boost::filesystem::copy_file(spare, own, boost::filesystem::copy_options::overwrite_existing);
    int code = 0;
    // One right password, and the dialog ends: no other password would open that key.
    const int dialogs = withPerson({type("right"), pressOk()}, [&] {
        try {
            PrivateKey key(certificate);
        } catch (const crypto::exception::CryptoException &error) {
            code = error.code().value();
        }
    });
    // The code starts at 0 and would stay there if the key opened. The single dialog shows that
    // the mismatch was not treated as a wrong password, which would have left the user trying
    // again.
    EXPECT_EQ(code, 30001);
    EXPECT_EQ(dialogs, 1);
}

TEST_F(ContainerPasswordTest, AKeyUsableSilentlyAsksNobody)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"open", 80, "gost2012_256");
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    ASSERT_TRUE(
        certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"open"));
    std::atomic<int> prompts{0};
    // There are two ways to bother the user: the plugin's dialog, counted by withPerson, and the
    // provider's own prompt, counted here. Both have to stay at zero.
    StandInSetPasswordPrompt(countPrompt, &prompts);
    std::string message;
    const auto session =
        boost::make_shared<Session>("test.iid", work() / "modules", work() / "cache.bin");
    EXPECT_EQ(withPerson({}, [&] { message = signedBy(certificate, session); }), 0);
    // The callback holds the address of a local counter, so it is removed before the test ends.
    StandInSetPasswordPrompt(nullptr, nullptr);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(prompts.load(), 0);
    // No password was entered, so the session must not have gained an entry for this certificate
    // either.
    EXPECT_FALSE(session->cache().find("category_csp", certificate->serialNumber()));
}

TEST_F(ContainerPasswordTest, ARememberedPasswordLandsInTheGivenSessionOnly)
{
    auto certificate = locked();
    const auto session =
        boost::make_shared<Session>("test.iid", work() / "modules", work() / "cache.bin");
    // Starts before the first password is typed, so the search of the log at the end covers the
    // whole exchange.
    plugin::testing::SeverityLog log;
    std::string message;
    EXPECT_EQ(withPerson({tickRemember(), type("right"), pressOk()},
                         [&] { message = signedBy(certificate, session); }),
              1);
    EXPECT_FALSE(message.empty());
    // The category and the serial number are the same pair the handle gives as category() and
    // id(). A change to either would make remembered passwords impossible to find.
    EXPECT_EQ(session->cache().find("category_csp", certificate->serialNumber()),
              boost::optional<std::string>("right"));
    // The process-wide session must not receive the password when another session was passed in.
    EXPECT_FALSE(Session::instance()->cache().find("category_csp", certificate->serialNumber()));

    // The next opening in that session takes the remembered password: no dialog.
    message.clear();
    EXPECT_EQ(withPerson({}, [&] { message = signedBy(certificate, session); }), 0);
    EXPECT_FALSE(message.empty());
    // Another session has nothing remembered: the dialog asks again.
    const auto other =
        boost::make_shared<Session>("test.iid", work() / "modules", work() / "other.bin");
    // The dialog count is the proof here. Cancelling makes the opening throw, and that has to be
    // caught on the worker.
    EXPECT_EQ(withPerson({pressCancel()},
                         [&] {
                             try {
                                 signedBy(certificate, other);
                             } catch (const plugin::exception::ApplicationException &) {}
                         }),
              1);

    // The password is nowhere in the log or in a file.
    EXPECT_EQ(log.text().find("right"), std::string::npos) << log.text();
    // The session's cache file and module folder lie under work(), so a password written out in
    // plain form would be found here. The search of root() below does the same for the folder with
    // the containers.
    for (boost::filesystem::recursive_directory_iterator it(work()), end; it != end; ++it) {
        if (boost::filesystem::is_regular_file(it->path())) {
            EXPECT_EQ(readFile(it->path().string()).find("right"), std::string::npos) << it->path();
        }
    }
    for (boost::filesystem::recursive_directory_iterator it(root()), end; it != end; ++it) {
        if (boost::filesystem::is_regular_file(it->path())) {
            EXPECT_EQ(readFile(it->path().string()).find("right"), std::string::npos) << it->path();
        }
    }
}

TEST_F(ContainerPasswordTest, ADialogThatGivesUpEndsTheOpening)
{
    // The kind tells which exception family ended the opening, and "opened" stands for no
    // exception at all. Callers can thus tell a user who cancelled, an application error, from one
    // who ran out of attempts, a crypto error.
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        std::string kind;
        int code;
    };

    // No wait follows the third wrong password: with three attempts allowed the dialog closes on
    // that refusal, and an expectWrong step would have nothing to look at.
    const std::vector<Case> cases = {
        {"cancelled", {pressCancel()}, "application", 20003},
        {"three wrong passwords",
         {type("a"),
          pressOk(),
          expectWrong(),
          type("b"),
          pressOk(),
          expectWrong(),
          type("c"),
          pressOk()},
         "crypto",
         30053},
    };
    auto certificate = locked();
    for (const auto &c : cases) {
        std::string kind;
        int code = 0;
        withPerson(c.steps, [&] {
            try {
                PrivateKey key(certificate);
                kind = "opened";
            } catch (const crypto::exception::CryptoException &error) {
                kind = "crypto";
                code = error.code().value();
            } catch (const plugin::exception::ApplicationException &error) {
                kind = "application";
                code = error.code().value();
            }
        });
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

// Installs through a certificate that is not yet linked, so the container it reports afterwards
// can only come from install.
TEST_F(ContainerPasswordTest, InstallingIntoALockedContainerAsksItsPassword)
{
    auto holder = locked();
    const std::string der = holder->encoded();
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    const Provider provider(80, utf8ToWide(kCp2012), boost::none);
    bool installed = false;
    withPerson({type("right"), pressOk()},
               [&] { installed = certificate->install(provider, L"locked"); });
    EXPECT_TRUE(installed);
    EXPECT_TRUE(certificate->container() == boost::optional<std::wstring>(L"locked"));

    // The first password was not marked to be remembered, so installing again has to ask again.
    // The flag stays false if install returns without asking or fails with another code.
    bool refused = false;
    withPerson({pressCancel()}, [&] {
        try {
            certificate->install(provider, L"locked");
        } catch (const plugin::exception::ApplicationException &error) {
            refused = error.code().value() == 20003;
        }
    });
    EXPECT_TRUE(refused);
}

// The counterpart for a container without a password: neither the dialog nor the provider's own
// prompt may appear, and the link to the container is still made.
TEST_F(ContainerPasswordTest, InstallingIntoAnOpenContainerAsksNobody)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"open", 80, "gost2012_256");
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    const Provider provider(80, utf8ToWide(kCp2012), boost::none);
    std::atomic<int> prompts{0};
    StandInSetPasswordPrompt(countPrompt, &prompts);
    bool installed = false;
    EXPECT_EQ(withPerson({}, [&] { installed = certificate->install(provider, L"open"); }), 0);
    StandInSetPasswordPrompt(nullptr, nullptr);
    EXPECT_TRUE(installed);
    EXPECT_EQ(prompts.load(), 0);
    EXPECT_TRUE(certificate->container() == boost::optional<std::wstring>(L"open"));
}

TEST_F(ContainerPasswordTest, InstallingRemembersAndFindsPasswordsInTheBackEndsSession)
{
    auto holder = locked();
    auto certificate =
        boost::make_shared<Certificate>(holder->encoded(), crypto::ICertificate::Der);
    const Provider provider(80, utf8ToWide(kCp2012), boost::none);
    const auto session =
        boost::make_shared<Session>("test.iid", work() / "modules", work() / "cache.bin");
    // Unlike PrivateKey, install takes no session argument, so the session it should use is set
    // for the back end beforehand.
    useSession(session);
    bool installed = false;
    EXPECT_EQ(withPerson({tickRemember(), type("right"), pressOk()},
                         [&] { installed = certificate->install(provider, L"locked"); }),
              1);
    EXPECT_TRUE(installed);
    EXPECT_EQ(session->cache().find("category_csp", certificate->serialNumber()),
              boost::optional<std::string>("right"));
    EXPECT_FALSE(Session::instance()->cache().find("category_csp", certificate->serialNumber()));
    // The next installation takes the remembered password: no dialog. With the session's
    // cache switched off, the dialog asks again.
    installed = false;
    EXPECT_EQ(withPerson({}, [&] { installed = certificate->install(provider, L"locked"); }), 0);
    EXPECT_TRUE(installed);
    // The entry was usable a moment ago, so a dialog now shows that a disabled cache is not
    // consulted.
    session->cache().setEnabled(false);
    EXPECT_EQ(withPerson({pressCancel()},
                         [&] {
                             try {
                                 certificate->install(provider, L"locked");
                             } catch (const plugin::exception::ApplicationException &) {}
                         }),
              1);
    // The setting outlasts this test, so the process-wide session is put back for whatever runs
    // next.
    useSession(Session::instance());
}

// Run alone by the test below: this process has not chosen its edition yet.
TEST(ContainerPasswordEdition, DISABLED_PortalEditionColour)
{
    // Has to happen before the first error text is built. No certificate or context is given, only
    // a key name, which is enough to get a refusal and its text.
    ui::fixtures::writeEdition("civora.plugin");
    WincryptAuthHandle handle({}, nullptr, nullptr, "key");
    handle.login("wrong");
    EXPECT_EQ(handle.status(), 2);
    EXPECT_EQ(handle.errorText(), L"<html style='color: #E11432;'> Неверный пароль</html>");
}

// The fixture settles the edition for the whole process, so the other colour can be seen only in a
// separate one.
TEST(ContainerPasswordEdition, ThePortalEditionHasItsOwnErrorColour)
{
    EXPECT_TRUE(ui::fixtures::passesAlone("ContainerPasswordEdition.DISABLED_PortalEditionColour"));
}

} // namespace
} // namespace orvalen::plugin::wincrypt
