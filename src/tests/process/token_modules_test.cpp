// The token modules inside the real host: --algorithms with a token name, and the
// per-module library overrides.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "shared/message.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
using host::HostTree;
using host::runProgram;
namespace fs = boost::filesystem;

namespace {

// An absolute path, used both to decide whether the SoftHSM test can run and as the value of the
// JaCarta override.
constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

// Gives each test its own host tree and token folder, and steers the host and softtoken-admin
// through environment variables of the test process, which the started programs inherit. Tokens,
// overrides and the registry therefore have to be set up before the host is started.
class HostTokenModules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One module library stands for all of them here. A skip in SetUp also keeps the test body
        // from running, while TearDown still runs.
        if (!fs::exists(fs::path(PLUGIN_BIN_DIR) / "modules" / "libtalvik.so")) {
            GTEST_SKIP() << "the token modules are not built";
        }
        root = tree.folder() / "tokens";
        ::setenv("ORVALEN_SOFTTOKEN_ROOT", root.c_str(), 1);
        // The vendor copy lies outside the program folder: only the override can reach it.
        fs::create_directories(tree.folder() / "vendor");
        // The soft-token library takes the vendor's file name. The variable that points to it is
        // not set here: a test that wants it sets it itself, and one test relies on its absence.
        rutoken = tree.folder() / "vendor" / "librtpkcs11ecp.so";
        fs::copy_file(fs::path(PLUGIN_BIN_DIR) / "libplugin_softtoken.so", rutoken);
    }

    // The variables belong to the whole test process, so without this the next test would start
    // with paths into another test's folder. Removing a variable that was never set does no harm.
    // A new variable set by the fixture needs its line here too.
    void TearDown() override
    {
        ::unsetenv("ORVALEN_SOFTTOKEN_ROOT");
        ::unsetenv("ORVALEN_RUTOKEN_LIBRARY");
        ::unsetenv("ORVALEN_JACARTA_LIBRARY");
        ::unsetenv("ORVALEN_ESMART_LIBRARY");
        ::unsetenv("ORVALEN_REGISTRY_ROOT");
    }

    /// A vendor copy outside the program folder, named by the module's override variable.
    void overrideLibrary(const char *variable, const std::string &fileName)
    {
        // SetUp has already made the Rutoken copy, and copy_file throws when its target exists, so
        // a copy that is there is used again.
        const fs::path copy = tree.folder() / "vendor" / fileName;
        if (!fs::exists(copy)) {
            fs::copy_file(fs::path(PLUGIN_BIN_DIR) / "libplugin_softtoken.so", copy);
        }
        ::setenv(variable, copy.c_str(), 1);
    }

    /// All three modules over their vendor copies, the ESMART driver registered.
    void overrideAll()
    {
        // Behind the three names lies the same soft-token library; what tells the modules apart is
        // the variable and the file name.
        overrideLibrary("ORVALEN_RUTOKEN_LIBRARY", "librtpkcs11ecp.so");
        overrideLibrary("ORVALEN_JACARTA_LIBRARY", "libjcPKCS11-2.so");
        overrideLibrary("ORVALEN_ESMART_LIBRARY", "libisbc_pkcs11_main.so");
        const fs::path registry = tree.folder() / "registry";
        fs::create_directories(registry);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a host can read it. The doubled backslashes are single ones in the file. The variable
        // set below names the folder, not the file.
        std::ofstream((registry / "registry64.ini").string())
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\ESMART]\nPath=driver\n";
        ::setenv("ORVALEN_REGISTRY_ROOT", registry.c_str(), 1);
    }

    /// A started host whose start-up frames have been read.
    std::unique_ptr<client::HostProcess> start()
    {
        using namespace std::chrono_literals;
        auto process = std::make_unique<client::HostProcess>(
            host::headlessHost(tree.program().string(), {"chrome-extension://x/"}));
        // The three frames are style, handshake and style, as the start-up test checks. A function
        // that returns a value cannot use ASSERT, so a missing frame is recorded as a failure and
        // the process is returned all the same.
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_TRUE(process->readMessage(30s)) << process->stderrText();
        }
        return process;
    }

    /// The result of one request; fails the test unless it answers code 0.
    static std::string ask(client::HostProcess &process,
                           const std::string &module,
                           const std::string &method,
                           const std::string &data)
    {
        using namespace std::chrono_literals;
        process.send(client::makeRequest(module, method, method, data));
        const auto reply = process.readReply(60s);
        // Without a reply the caller gets an empty string and goes on. Parsed as JSON it yields no
        // array, so the IsArray assertions of the callers stop there.
        if (!reply) {
            ADD_FAILURE() << "no reply to " << method << ": " << process.stderrText();
            return {};
        }
        EXPECT_TRUE(reply->framesAreUtf8);
        EXPECT_EQ(reply->message.code, "0") << method << ": " << reply->message.error;
        return reply->message.method.result;
    }

    // Initialises one soft token through the admin tool, which gets the two PINs as lines of its
    // input. The second, 12345678, is the one that generate-key is given later. The assertion
    // leaves this helper alone: the calling test goes on with the failure recorded.
    void makeToken(const std::string &slot, const std::string &model, const std::string &serial)
    {
        const auto made = runProgram((fs::path(PLUGIN_BIN_DIR) / "softtoken-admin").string(),
                                     {"init-token",
                                      "--slot",
                                      slot,
                                      "--model",
                                      model,
                                      "--label",
                                      "label " + slot,
                                      "--serial",
                                      serial},
                                     "87654321\n12345678\n");
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    HostTree tree;
    fs::path root;
    fs::path rutoken;
};

// The token is made as "ab12CD" and asked for as "AB12cd". Every letter differs in case, so an
// exact comparison would find nothing.
TEST_F(HostTokenModules, AlgorithmsOfATokenNamedByItsSerialInOtherCase)
{
    makeToken("1", "Rutoken ECP", "ab12CD");
    ::setenv("ORVALEN_RUTOKEN_LIBRARY", rutoken.c_str(), 1);
    const auto result = host::runHeadless(tree.program().string(), {"--algorithms", "AB12cd"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // The list is written to the log on the error stream; standard output stays empty, and the
    // algorithms are looked for in the errors.
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("<info>: Founded algorithms:"), std::string::npos)
        << result.errors;
    for (const char *algorithm : {"1.2.643.2.2.3", "1.2.643.7.1.1.2.2", "sha256"}) {
        // The newline makes the name end its line. Without it "1.2.643.2.2.3" would also be found
        // at the start of a longer identifier such as "1.2.643.2.2.31".
        EXPECT_NE(result.errors.find(std::string("<info>: ") + algorithm + "\n"), std::string::npos)
            << algorithm;
    }
}

// The token exists and would be found through the override, as the test above shows for another
// serial. With the variable left unset, an empty result means that the copy in the current folder
// was passed over.
TEST_F(HostTokenModules, WithoutAnOverrideTheCurrentFoldersLibraryIsNotLoaded)
{
    makeToken("1", "Rutoken ECP", "5555");
    // A library in the current folder (not the program folder) must not be picked up.
    const fs::path elsewhere = tree.folder() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(rutoken, elsewhere / "librtpkcs11ecp.so");
    // The shell changes the current folder and exec then puts the host in its place, so the exit
    // code and the log are the host's own. The paths stand in single quotes and must not contain
    // one themselves.
    const std::string command = "cd '" + elsewhere.string() + "' && exec '"
                                + tree.program().string() + "' --algorithms 5555";
    const auto result = host::runHeadless("/bin/sh", {"-c", command});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("<info>: No algorithms found"), std::string::npos)
        << result.errors;
}

// SoftHSM is a working PKCS#11 library with an initialised token, yet its token is no JaCarta one:
// asking for it by its label "hsm" must end normally with nothing found.
TEST_F(HostTokenModules, TheJacartaOverrideOnSoftHsmListsNoneOfItsTokens)
{
    if (::access(softHsmLibrary, R_OK) != 0) {
        GTEST_SKIP() << "softhsm2 is not installed";
    }
    const fs::path tokens = tree.folder() / "softhsm-tokens";
    // SoftHSM expects its token folder to exist already, so it is made before the tool runs.
    fs::create_directories(tokens);
    const fs::path conf = tree.folder() / "softhsm2.conf";
    {
        std::ofstream(conf.string()) << "directories.tokendir = " << tokens.string()
                                     << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    }
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    // The tool and the host both find the token through SOFTHSM2_CONF, which is why the variable
    // is set before this call and removed after the host has ended.
    const auto made = runProgram(
        "/usr/bin/softhsm2-util",
        {"--init-token", "--free", "--label", "hsm", "--so-pin", "87654321", "--pin", "12345678"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    ::setenv("ORVALEN_JACARTA_LIBRARY", softHsmLibrary, 1);
    const auto result = host::runHeadless(tree.program().string(), {"--algorithms", "hsm"});
    ::unsetenv("SOFTHSM2_CONF");
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("<info>: No algorithms found"), std::string::npos)
        << result.errors;
}

// --algorithms with every name the host knows, under every mix of present and missing vendor
// libraries (bit 0 Rutoken, bit 1 JaCarta, bit 2 ESMART): a list, "No algorithms found" or the
// missing library's error with exit code 1, never a crash.
class HostTokenModulesMix
    : public HostTokenModules
    , public ::testing::WithParamInterface<unsigned>
{};

// Starts from all three libraries present, then replaces those whose bit is clear. Mix 5 is binary
// 101: Rutoken and ESMART stay, JaCarta becomes missing.
TEST_P(HostTokenModulesMix, AlgorithmsOfEveryTokenNameEndCleanly)
{
    makeToken("1", "Rutoken ECP", "1001");
    makeToken("2", "Rutoken ECP 3.0", "1002");
    makeToken("3", "JaCarta GOST 2.0", "2001");
    makeToken("4", "ESMARTToken GOST", "3001");
    overrideAll();
    const unsigned mix = GetParam();
    // The order must follow the bits: index 0 is Rutoken, 1 JaCarta, 2 ESMART. The shift binds
    // tighter than the mask, so mix 5 gives 1, 0 and 1 in turn.
    const char *const variables[] = {
        "ORVALEN_RUTOKEN_LIBRARY", "ORVALEN_JACARTA_LIBRARY", "ORVALEN_ESMART_LIBRARY"};
    for (unsigned vendor = 0; vendor < 3; ++vendor) {
        if ((mix >> vendor & 1) == 0) {
            // A missing library: a path where nothing is.
            ::setenv(variables[vendor], (tree.folder() / "vendor" / "missing.so").c_str(), 1);
        }
    }

    // Four models, one serial and one name that no token bears, so lookup by model, by serial and
    // without a match each meet every mix.
    for (const char *name : {"Rutoken ECP",
                             "Rutoken ECP 3.0",
                             "JaCarta GOST 2.0",
                             "ESMARTToken GOST",
                             "1001",
                             "no such token"}) {
        SCOPED_TRACE(name);
        const auto result = host::runHeadless(tree.program().string(), {"-A", name});
        // Both codes are allowed because the outcome depends on the name and the mix; the branches
        // below check that the log fits the code.
        ASSERT_TRUE(result.exitCode == 0 || result.exitCode == 1)
            << "exit " << result.exitCode << "\n"
            << result.errors;
        EXPECT_EQ(result.output, "");
        // Tells something in builds with AddressSanitizer, whose reports go to the error stream;
        // in other builds the text does not occur.
        EXPECT_EQ(result.errors.find("ERROR: AddressSanitizer"), std::string::npos)
            << result.errors;
        if (result.exitCode == 1) {
            EXPECT_NE(result.errors.find("<error>: exception: "), std::string::npos);
            // The same code that a running host puts in its reply when a vendor library is
            // missing, so another exception with exit code 1 does not pass.
            EXPECT_NE(result.errors.find("30042"), std::string::npos) << result.errors;
        } else {
            EXPECT_TRUE(result.errors.find("<info>: Founded algorithms:") != std::string::npos
                        || result.errors.find("<info>: No algorithms found") != std::string::npos)
                << result.errors;
        }
        // The issue's own case: the Rutoken library works, the JaCarta one is missing.
        if (std::string(name) == "JaCarta GOST 2.0" && (mix & 3) == 1) {
            // The mask drops the ESMART bit, so this holds for mixes 1 and 5.
            EXPECT_EQ(result.exitCode, 1) << result.errors;
            EXPECT_NE(result.errors.find("Jacarta libraries not found"), std::string::npos)
                << result.errors;
        }
    }
}

// The end of the range is excluded: the mixes are 0 to 7, all eight combinations of three
// libraries.
INSTANTIATE_TEST_SUITE_P(Libraries,
                         HostTokenModulesMix,
                         ::testing::Range(0u, 8u),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             // Mix 5 becomes "RutokenNoJacartaEsmart". GoogleTest needs a distinct
                             // name for each parameter, made of letters, digits or underscores.
                             const unsigned mix = info.param;
                             return std::string(mix & 1 ? "Rutoken" : "NoRutoken")
                                    + (mix & 2 ? "Jacarta" : "NoJacarta")
                                    + (mix & 4 ? "Esmart" : "NoEsmart");
                         });

// --algorithms with each provider of the table of known providers, none of them installed,
// with the token modules' libraries present.
TEST_F(HostTokenModules, AlgorithmsOfEveryKnownProviderEndCleanly)
{
    // No token is made in this test, so the modules have their libraries but nothing to offer, and
    // each provider name must end in "No algorithms found" with exit code 0.
    overrideAll();
    for (const char *provider :
         {"Tessarin Cryptographic Service Provider",
          "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
          "Signal-COM CPGOST Cryptographic Provider",
          "Signal-COM ECGOST Cryptographic Provider",
          "Tessarin GOST 2012/512 Cryptographic Service Provider",
          "Tessarin GOST 2012/1024 Cryptographic Service Provider",
          "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
          "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
          "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider",
          "Signal-COM GOST R 34.10-2012 (512) Cryptographic Provider",
          "Aktiv ruToken CSP v1.0",
          "Athena ASECard Crypto CSP"}) {
        SCOPED_TRACE(provider);
        const auto result = host::runHeadless(tree.program().string(), {"-A", provider, "80"});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_NE(result.errors.find("<info>: No algorithms found"), std::string::npos)
            << result.errors;
        EXPECT_EQ(result.errors.find("ERROR: AddressSanitizer"), std::string::npos);
    }
}

// A normal host whose request names a vendor whose library is missing answers with the
// library's error, and ends cleanly afterwards.
TEST_F(HostTokenModules, AHostThatAnsweredAMissingLibrarysErrorEndsCleanly)
{
    // The Rutoken side is complete, with a token and a library, so the error can be put down to
    // the missing JaCarta library alone.
    makeToken("1", "Rutoken ECP", "1001");
    ::setenv("ORVALEN_RUTOKEN_LIBRARY", rutoken.c_str(), 1);
    ::setenv("ORVALEN_JACARTA_LIBRARY", (tree.folder() / "vendor" / "missing.so").c_str(), 1);
    auto process = start();
    process->send(
        client::makeRequest("crypto", "tokens", "tokens", R"({"store":"JaCarta GOST 2.0"})"));
    // Read directly and not through ask(), which would fail the test on any code but 0.
    const auto reply = process->readReply(std::chrono::seconds(60));
    ASSERT_TRUE(reply) << process->stderrText();
    EXPECT_EQ(reply->message.code, "30042") << reply->message.error;
    // The end of its input is what tells the host to finish. The log is searched after wait(),
    // when a report written during shutdown is in it too.
    process->closeInput();
    const auto status = process->wait(std::chrono::seconds(60));
    // Separates a normal exit from an end by a signal; the exit code below has a meaning in the
    // first case.
    EXPECT_TRUE(status.exited) << "signal " << status.signal << "\n" << process->stderrText();
    EXPECT_EQ(status.code, 0) << process->stderrText();
    EXPECT_EQ(process->stderrText().find("ERROR: AddressSanitizer"), std::string::npos);
}

TEST_F(HostTokenModules, ConfigListsTheThreeTokenModules)
{
    overrideAll();
    const auto process = start();
    const std::string config = ask(*process, "system", "config", "");
    for (const char *type : {"rutoken", "jacarta", "esmart"}) {
        // Matched as text, so it depends on the key order and on JSON without spaces: for rutoken
        // it is {"type":"rutoken","format":{"type":"module".
        const std::string entry =
            std::string(R"({"type":")") + type + R"(","format":{"type":"module")";
        EXPECT_NE(config.find(entry), std::string::npos) << type << "\n" << config;
        EXPECT_NE(config.find(std::string("provides communication with ") + type + " api"),
                  std::string::npos)
            << type;
    }
}

TEST_F(HostTokenModules, TokensListEverySoftTokenWithAllKeysOneNamedBySerialAlone)
{
    // Two tokens share the JaCarta model, so that a serial has to pick one of them. The model of
    // the sixth belongs to none of the three modules, and its serial 9009 is absent from the
    // expected set.
    const struct
    {
        const char *slot;
        const char *model;
        const char *serial;
    } made[] = {
        {"1", "Rutoken ECP", "1001"},
        {"2", "Rutoken ECP 3.0", "1002"},
        {"3", "JaCarta GOST 2.0", "2001"},
        {"4", "JaCarta GOST 2.0", "2002"},
        {"5", "ESMARTToken GOST", "3001"},
        {"6", "Other Token", "9009"},
    };

    const fs::path key = tree.folder() / "cert.key";
    const fs::path certificate = tree.folder() / "cert.pem";
    // One self-signed certificate serves all tokens; it is not tied to the GOST keys generated on
    // them. With -nodes the key is left unencrypted, so openssl asks for no passphrase.
    const auto issued = runProgram("/usr/bin/openssl",
                                   {"req",
                                    "-x509",
                                    "-newkey",
                                    "rsa:2048",
                                    "-nodes",
                                    "-keyout",
                                    key.string(),
                                    "-out",
                                    certificate.string(),
                                    "-subj",
                                    "/CN=Host Token",
                                    "-days",
                                    "30"});
    ASSERT_EQ(issued.exitCode, 0) << issued.errors;
    const std::string admin = (fs::path(PLUGIN_BIN_DIR) / "softtoken-admin").string();
    for (const auto &each : made) {
        makeToken(each.slot, each.model, each.serial);
        // Gives each token its one key, which is counted below as its one container. The input
        // line is the PIN set by makeToken.
        const auto generated = runProgram(admin,
                                          {"generate-key",
                                           "--slot",
                                           each.slot,
                                           "--type",
                                           "gost2012-256",
                                           "--id",
                                           "key " + std::string(each.slot)},
                                          "12345678\n");
        ASSERT_EQ(generated.exitCode, 0) << generated.errors;
        const auto imported =
            runProgram(admin, {"import-cert", "--slot", each.slot, "--cert", certificate.string()});
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    }
    overrideAll();
    const auto process = start();

    rapidjson::Document tokens;
    // Parse copies the strings into the document, so the temporary returned by ask() may go at the
    // end of the statement.
    tokens.Parse(ask(*process, "crypto", "tokens", "{}").c_str());
    ASSERT_TRUE(tokens.IsArray());
    std::set<std::string> serials;
    for (const auto &token : tokens.GetArray()) {
        for (const char *name :
             {"store", "provider", "label", "serial", "model", "containers", "certificates"}) {
            EXPECT_TRUE(token.HasMember(name)) << name;
        }
        // RapidJSON asserts when a missing member is read with [], so a token without the member
        // is reported above and then passed over here.
        if (token.HasMember("serial")) {
            serials.insert(token["serial"].GetString());
        }
        if (token.HasMember("containers") && token.HasMember("certificates")) {
            EXPECT_EQ(token["containers"].Size(), 1u);
            EXPECT_EQ(token["certificates"].Size(), 1u);
        }
    }
    // A set compares the serials without regard to the order in which the modules list their
    // tokens.
    EXPECT_EQ(serials, (std::set<std::string>{"1001", "1002", "2001", "2002", "3001"}));

    rapidjson::Document named;
    // The "store" field takes a bare serial here, where another test gives it a model name.
    named.Parse(ask(*process, "crypto", "tokens", R"({"store":"2002"})").c_str());
    ASSERT_TRUE(named.IsArray());
    // Fatal, because the lines below read element 0.
    ASSERT_EQ(named.Size(), 1u);
    EXPECT_STREQ(named[0]["serial"].GetString(), "2002");
    EXPECT_STREQ(named[0]["model"].GetString(), "JaCarta GOST 2.0");
}

} // namespace
