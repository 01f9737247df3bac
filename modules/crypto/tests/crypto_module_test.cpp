// The Crypto module as the host loads it: the built plug-in in a real session, answered
// through the dispatcher.
#include "dialog_testing.h"
#include "session/ihandler.h"
#include "session/message_handler.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/base64.h"
#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/json_binding.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "ui/person_available.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

// One session and one dispatcher serve all tests of the suite. Files, remembered passwords and
// switches left by one test are seen by the next, so a test that changes them has to restore them.
class CryptoModuleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = fs::temp_directory_path() / fs::unique_path("crypto-module-%%%%-%%%%");
        fs::create_directories(folder);
        // The folder handed to the session contains just these two plug-ins, so the result does
        // not depend on other modules installed on the machine.
        fs::copy_file(CRYPTO_MODULE_FILE, folder / "libveldra.so");
        fs::copy_file(CRYPTO_METHODS_FILE, folder / "veldra_methods.so");
        auto user = boost::make_shared<format::Config>(format::coreDescriptor);
        ASSERT_TRUE(format::saveConfig(user, PathRegistry::userConfigFile()));
        host = boost::make_shared<Session>(
            format::coreDescriptor.format.category, folder, folder / ".cache");
        // Modules are loaded first and attached afterwards; attaching ties them to this session,
        // whose cache the container password test relies on. The dispatcher is created once both
        // steps are done.
        host->loader().load(boost::make_shared<format::Config>(format::coreDescriptor));
        host->attachModules();
        handler = new MessageHandler(host);
    }

    static void TearDownTestSuite()
    {
        // Tears down in the reverse order of setup: the dispatcher works on the session and goes
        // first, then the session lets go of its modules, and only then is the folder with their
        // files removed.
        delete handler;
        handler = nullptr;
        host->teardown();
        host.reset();
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Sends one request through the dispatcher as the host would and returns the complete reply,
    // so that tests can look at code, error texts and result. It does not judge the code, since
    // many tests expect a refusal.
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

    // Recognises the module by its crypto part, not by a name or a position in the list. The
    // result is null when no such module was loaded, so callers assert on it before use.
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

// Needs no session: QPluginLoader reads the metadata embedded in the file without loading the
// library. The embedded list has eleven methods, one fewer than the running module describes.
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
    // The meta-object gives the class name with its namespaces, whereas the embedded metadata
    // above has plain Crypto.
    EXPECT_STREQ(crypto->metaObject()->className(), "orvalen::plugin::module::Crypto");
    // The cast yields null unless the module declares the interface to Qt, even if its class
    // derives from it.
    auto *handlerPart = qobject_cast<module::IHandler *>(crypto);
    ASSERT_NE(handlerPart, nullptr);
    EXPECT_EQ(handlerPart->type(), "crypto");
    // The module fills the crypto role alone; its parts for the other two roles must be null.
    EXPECT_EQ(crypto->system(), nullptr);
    EXPECT_EQ(crypto->token(), nullptr);

    // Asks twice and compares the JSON of both answers, which would reveal a descriptor that
    // gathers its methods again on each call and grows from 12 entries to 24.
    const auto first = crypto->descriptor();
    const auto second = crypto->descriptor();
    ASSERT_EQ(first->methods.size(), 12u);
    EXPECT_EQ(json::to_json(*first), json::to_json(*second));
    EXPECT_EQ(handlerPart->methodRegistry().size(), 12u);
}

// An empty string is not valid JSON, yet this method has to treat it like an empty object.
// Comparing the two replies works whether or not the machine has providers.
TEST_F(CryptoModuleTest, ProvidersAcceptEmptyDataAndAnEmptyObjectAlike)
{
    const auto empty = answer("providers", "");
    const auto object = answer("providers", "{}");
    // Without installed providers the registry's own error passes through, alike for both.
    EXPECT_EQ(empty->code, object->code) << empty->error;
    EXPECT_EQ(empty->error, object->error);
    EXPECT_EQ(empty->method.result, object->method.result);
}

// Having nothing to list is a success with an empty array, not an error.
TEST_F(CryptoModuleTest, TokensWithoutTokenModulesAreAnEmptyList)
{
    const auto reply = answer("tokens", "{}");
    EXPECT_EQ(reply->code, "0") << reply->error;
    EXPECT_EQ(reply->method.result, "[]");
}

// The counterpart of the providers test: here empty data must fail in the parser, with its text
// and offset passed on unchanged.
TEST_F(CryptoModuleTest, EmptyDataOfAnyOtherMethodIsAParseError)
{
    for (const char *method :
         {"tokens", "certificates", "certificateFields", "certificateRequest"}) {
        const auto reply = answer(method, "");
        EXPECT_EQ(reply->code, "20001") << method;
        EXPECT_EQ(reply->error, "JSON parse error: 'The document is empty.' (offset: 0)") << method;
    }
}

// Three lists of methods have to agree: the descriptor, the registry that requests are dispatched
// by, and the metadata in the file. A method added to one of them alone makes this test fail.
TEST_F(CryptoModuleTest, TheRegistryAnswersExactlyTheDescribedMethods)
{
    module::Module *crypto = cryptoModule();
    ASSERT_NE(crypto, nullptr);
    std::set<std::string> described;
    const auto descriptor = crypto->descriptor();
    for (const auto &method : descriptor->methods) {
        described.insert(method.type);
    }
    std::set<std::string> registered;
    for (const auto &entry : qobject_cast<module::IHandler *>(crypto)->methodRegistry()) {
        registered.insert(entry.first);
    }
    EXPECT_EQ(registered, described);
    EXPECT_EQ(registered.size(), 12u);

    QPluginLoader loader(QString::fromStdString(CRYPTO_MODULE_FILE));
    const QJsonArray listed =
        loader.metaData().value("MetaData").toObject().value("methods").toArray();
    EXPECT_EQ(listed.size(), 11);
    for (const auto &method : listed) {
        // Checks one direction only, because the registry holds one method more than the metadata
        // lists.
        EXPECT_EQ(registered.count(method.toObject().value("type").toString().toStdString()), 1u);
    }
    // Every method is there: none answers "method not found", whatever else it says.
    for (const auto &method : registered) {
        EXPECT_NE(answer(method, "{}")->code, "20005") << method;
    }
    // Method names are compared exactly, so a change of case is enough for 20005.
    for (const char *method : {"AddCertificate", "Providers", "deletecertificate"}) {
        EXPECT_EQ(answer(method, "{}")->code, "20005") << method;
    }
}

namespace {

/// A normalize request over a document carried inline, or by path when `path` is set.
std::string normalizeRequest(const std::string &algorithm,
                             const std::string &content,
                             const std::string &encoding = "",
                             const std::string &path = "")
{
    // All three members are written even when empty, so an inline request also carries an empty
    // path, and a request by path carries empty content.
    QJsonObject file;
    file.insert("content", QString::fromStdString(content));
    file.insert("contentEncoding", QString::fromStdString(encoding));
    file.insert("path", QString::fromStdString(path));
    QJsonObject request;
    request.insert("file", file);
    request.insert("algorithm", QString::fromStdString(algorithm));
    return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

const char *const smevUri = "urn://smev-gov-ru/xmldsig/transform";
// Together with the expected form below, this shows three effects of the transform: the element
// gets the generated prefix ns1, the unused declaration of u disappears, and the empty child is
// written as a start and an end tag.
const char *const smallDocument = R"(<root xmlns="urn:a" xmlns:u="urn:unused"><child/></root>)";
const char *const smallForm = R"(<ns1:root xmlns:ns1="urn:a"><ns1:child></ns1:child></ns1:root>)";

} // namespace

TEST_F(CryptoModuleTest, NormalizeAcceptsTheTransformUriAndItsAliasSpellings)
{
    // The alias is matched regardless of case, hyphens and underscores: Uri_Smev-Transform comes
    // down to urismevtransform. The full URI is accepted as well.
    for (const char *algorithm : {"urismevtransform",
                                  "URISMEVTRANSFORM",
                                  "uri-smev-transform",
                                  "Uri_Smev-Transform",
                                  smevUri}) {
        const auto reply = answer("normalize", normalizeRequest(algorithm, smallDocument));
        EXPECT_EQ(reply->code, "0") << algorithm << ' ' << reply->error;
        EXPECT_EQ(reply->method.result, smallForm) << algorithm;
    }
}

TEST_F(CryptoModuleTest, NormalizeReadsBase64ContentAndFiles)
{
    // base64 of smallDocument
    const std::string encoded = QByteArray(smallDocument).toBase64().toStdString();
    // The same document has to give the same form whether it arrives as base64 or, further down,
    // from a file.
    auto reply = answer("normalize", normalizeRequest(smevUri, encoded, "base64"));
    EXPECT_EQ(reply->method.result, smallForm) << reply->error;

    const fs::path file = folder / "document.xml";
    {
        // The inner block closes the stream, so the document is completely on disk before the
        // module opens it.
        fs::ofstream out(file, std::ios::binary);
        out << smallDocument;
    }
    reply = answer("normalize", normalizeRequest(smevUri, "", "", file.string()));
    EXPECT_EQ(reply->method.result, smallForm) << reply->error;
}

TEST_F(CryptoModuleTest, NormalizeReturnsAFormLongerThanOneChunkWhole)
{
    std::string document = R"(<r xmlns="urn:r">)";
    std::string expected = R"(<ns1:r xmlns:ns1="urn:r">)";
    // Source and expected form grow side by side. The text is Cyrillic, two bytes a letter in
    // UTF-8, so a character torn at the edge of a chunk would show up too.
    for (int i = 0; i < 400; ++i) {
        document += "<i>значение " + std::to_string(i) + "</i>";
        expected += "<ns1:i>значение " + std::to_string(i) + "</ns1:i>";
    }
    document += "</r>";
    expected += "</ns1:r>";
    // Guards the test itself: the form must be well over 4096 bytes. With 400 elements it comes to
    // nearly 14,000, so shrinking the loop too far is noticed.
    ASSERT_GT(expected.size(), 4 * 1024U);
    const auto reply = answer("normalize", normalizeRequest(smevUri, document));
    EXPECT_EQ(reply->method.result, expected) << reply->error;
}

TEST_F(CryptoModuleTest, NormalizeRefusals)
{
    // This file holds a marker that must never turn up in a reply. The document below refers to it
    // as an external entity, and a parser that expanded the entity would carry the marker into the
    // result or an error text.
    const fs::path secret = folder / "secret.txt";
    {
        fs::ofstream out(secret);
        out << "TOPSECRETLINE";
    }
    const std::string externalEntity = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret.string()
                                       + "\">]><r xmlns=\"urn:r\">&e;</r>";

    // An empty algorithm has a code of its own, 30015, while unknown names give 30008. Malformed
    // XML and the external entity both end as 31006. In the last row xmlns="" takes the default
    // namespace away from bare, so that element is refused, whereas ok inherits urn:r and is not.
    const struct
    {
        const char *name;
        std::string request;
        const char *code;
        const char *inError;
    } cases[] = {
        {"no document", R"({"file":{},"algorithm":"urismevtransform"})", "20009", ""},
        {"empty algorithm", normalizeRequest("", smallDocument), "30015", ""},
        {"alias of another value", normalizeRequest("smev3", smallDocument), "30008", ""},
        {"unknown algorithm", normalizeRequest("urn:other", smallDocument), "30008", ""},
        {"malformed", normalizeRequest(smevUri, "<r xmlns=\"urn:r\"><a></r>"), "31006", ""},
        {"external entity", normalizeRequest(smevUri, externalEntity), "31006", ""},
        {"element in no namespace",
         normalizeRequest(smevUri, R"(<r xmlns="urn:r"><ok/><bare xmlns=""/></r>)"),
         "30037",
         "bare"},
    };

    for (const auto &row : cases) {
        const auto reply = answer("normalize", row.request);
        EXPECT_EQ(reply->code, row.code) << row.name << ' ' << reply->error;
        // Both error texts are searched together, so neither the expected name nor the marker can
        // be missed for being in the other one.
        const std::string texts = reply->error + '\n' + reply->errorMessage;
        // Searching for an empty string succeeds at position 0, so this check has an effect only
        // in the row that names an element.
        EXPECT_NE(texts.find(row.inError), std::string::npos) << row.name << ' ' << texts;
        EXPECT_EQ(texts.find("TOPSECRET"), std::string::npos) << row.name;
        EXPECT_EQ(reply->method.result.find("TOPSECRET"), std::string::npos) << row.name;
    }
    // The module keeps answering after the refusals.
    EXPECT_EQ(answer("normalize", normalizeRequest(smevUri, smallDocument))->method.result,
              smallForm);
}

namespace {

// The provider is added, referred to and finally removed by this one name, so the spelling must be
// the same in all calls.
const char *const gostProvider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

/// Runs a program and expects it to succeed; its output.
std::string ran(const std::string &program,
                const std::vector<std::string> &arguments,
                const std::string &input = {})
{
    // A failing program is reported with its error output, but the test goes on and receives
    // whatever was printed.
    const auto result = orvalen::plugin::testing::runProgram(program, arguments, input);
    EXPECT_EQ(result.exitCode, 0) << program << ' ' << result.errors;
    return result.output;
}

/// openssl with the GOST engine, configured by `conf`.
std::string gostOpenssl(const fs::path &conf, std::vector<std::string> arguments)
{
    // Both strings go in front of the arguments: env takes the assignment first, then the program
    // to run. The variable thus reaches this one child process and does not change the environment
    // of the test.
    arguments.insert(arguments.begin(), {"OPENSSL_CONF=" + conf.string(), "/usr/bin/openssl"});
    return ran("/usr/bin/env", arguments);
}

// The input is passed to the tool on its standard input, which is how the container password gets
// there without appearing among the arguments.
std::string admin(const std::vector<std::string> &arguments, const std::string &input = {})
{
    return ran(std::string(PLUGIN_BIN_DIR) + "/wincrypt-admin", arguments, input);
}

/// Runs `answer` on a worker, as the transport does: dialogs run on the GUI thread, which
/// serves them meanwhile.
template <class Answer>
MessagePtr onWorker(Answer answer)
{
    // The worker writes the reply before it sets the flag, and the reply is returned only after
    // the join, so the two threads never touch it at the same time.
    MessagePtr reply;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        reply = answer();
        done = true;
    });
    // Waits up to 60 seconds while events are served. A time-out is recorded without leaving the
    // function, because the thread must still be joined: destroying a joinable std::thread ends
    // the process.
    EXPECT_TRUE(orvalen::plugin::ui::fixtures::spinUntil([&] { return done.load(); }, 60000));
    worker.join();
    return reply;
}

} // namespace

// The module's container passwords are remembered in the session that attached it, under
// that session's cache switch: nobody is there to answer a dialog, so only a password that
// the host's session remembers opens the container.
TEST_F(CryptoModuleTest, ContainerPasswordsAreTheAttachingSessionsToRemember)
{
    const fs::path conf = folder / "openssl.cnf";
    // The temporary stream is closed at the end of the statement, before openssl reads the
    // configuration that makes it load the GOST engine.
    fs::ofstream(conf) << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                          "[engine_section]\ngost = gost_section\n[gost_section]\n"
                          "engine_id = gost\ndefault_algorithms = ALL\n";
    const std::string key = (folder / "signer.key").string();
    const std::string pem = (folder / "signer.pem").string();
    gostOpenssl(conf,
                {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    // The certificate is self-signed, so the same file can later serve as the trusted root when
    // the signature is verified. The serial number is fixed because the remembered password is
    // looked up by it.
    gostOpenssl(conf,
                {"req",
                 "-x509",
                 "-new",
                 "-key",
                 key,
                 "-subj",
                 "/CN=Remembered signer",
                 "-md_gost12_256",
                 "-days",
                 "30",
                 "-set_serial",
                 "0x0A0B0C",
                 "-addext",
                 "keyUsage=critical,digitalSignature",
                 "-out",
                 pem});
    // The order matters: the container needs its provider, and the certificate entry below refers
    // to both.
    admin({"add-provider", "--name", gostProvider, "--type", "80", "--key", "gost2012_256"});
    admin({"create-container",
           "--provider",
           gostProvider,
           "--name",
           "locked",
           "--key-file",
           key,
           "--password-stdin"},
          "right\n");
    // The copy in my is linked to the provider and container, which is how signing gets from the
    // certificate to its key. The copy in root has no such link.
    for (const char *store : {"my", "root"}) {
        std::vector<std::string> arguments{
            "add-certificate", "--store", store, "--certificate", pem};
        if (std::string(store) == "my") {
            arguments.insert(arguments.end(),
                             {"--provider", gostProvider, "--container", "locked"});
        }
        admin(arguments);
    }
    const std::string der = gostOpenssl(conf, {"x509", "-in", pem, "-outform", "DER"});
    const std::string document = "Документ подписи\n";
    QJsonObject file;
    file.insert("id", "a");
    file.insert("content", QString::fromStdString(base64::encode(document)));
    file.insert("contentEncoding", "base64");
    QJsonObject certificate;
    certificate.insert("content", QString::fromStdString(base64::encode(der)));
    certificate.insert("contentEncoding", "base64");
    QJsonObject request;
    request.insert("files", QJsonArray{file});
    request.insert("certificate", certificate);
    // A detached signature does not contain the document, which is why the document is written out
    // separately for the check with openssl.
    request.insert("type", "detached");
    const std::string data = QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
    // The dialog's key: the container category and the serial as CryptoAPI holds it.
    const std::string id("\x0C\x0B\x0A", 3);

    // Nobody answers dialogs while the test runs; afterwards the suite's state returns.
    struct Restore
    {
        // From here on a password that is not remembered cannot be asked for, so the request fails
        // instead of waiting for a person.
        Restore() { ::setenv(ui::headlessVariable, "1", 1); }

        // As a destructor this also runs when an ASSERT leaves the test early. The switch is
        // turned on again because the last step turns it off, and the provider would otherwise
        // outlive the test.
        ~Restore()
        {
            host->cache().setEnabled(true);
            ::unsetenv(ui::headlessVariable);
            admin({"remove-provider", "--name", gostProvider});
        }
    } restore;

    host->cache().setEnabled(true);
    // The serial 0x0A0B0C is stored with its lowest byte first, so the key is 0C 0B 0A. With other
    // bytes the module would not find the password, and the signing would fail.
    host->cache().put("category_csp", id, "right");
    const auto signedReply = onWorker([&] { return answer("signature", data); });
    ASSERT_EQ(signedReply->code, "0") << signedReply->error;
    const QJsonArray signatures =
        QJsonDocument::fromJson(QByteArray::fromStdString(signedReply->method.result)).array();
    ASSERT_EQ(signatures.size(), 1);
    {
        fs::ofstream(folder / "signature.p7s", std::ios::binary)
            << base64::decode(signatures[0].toObject().value("content").toString().toStdString());
        fs::ofstream(folder / "document.txt", std::ios::binary) << document;
    }
    // An independent check that the signature is real: openssl gets the document separately,
    // leaves its line ends alone because of -binary, and trusts the self-signed certificate. A
    // failed verification gives a non-zero exit code, which the helper reports.
    gostOpenssl(conf,
                {"cms",
                 "-verify",
                 "-binary",
                 "-inform",
                 "DER",
                 "-in",
                 (folder / "signature.p7s").string(),
                 "-content",
                 (folder / "document.txt").string(),
                 "-CAfile",
                 pem,
                 "-out",
                 "/dev/null"});

    // A remembered password the container refuses is forgotten there, and nobody is asked.
    host->cache().put("category_csp", id, "wrong");
    // The wrong password took the place of the right one under the same key, so the container
    // refuses it. With nobody to ask, the request ends with 20003.
    EXPECT_EQ(onWorker([&] { return answer("signature", data); })->code, "20003");
    // The refused entry must be gone, or each later signing would try the same wrong password
    // again.
    EXPECT_FALSE(host->cache().find("category_csp", id));

    // With the session's switch off nothing is remembered: the container stays closed.
    host->cache().setEnabled(false);
    // This time the password is correct, but with the switch off it is not kept. The refusal below
    // therefore shows that the module obeys the switch of the host's session.
    host->cache().put("category_csp", id, "right");
    EXPECT_EQ(onWorker([&] { return answer("signature", data); })->code, "20003");
}
