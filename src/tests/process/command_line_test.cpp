// The host's command line, through the real program: one-shot options, the run
// configuration's sources and their exit codes. Standard input is empty, so a host that
// starts normally ends at once.
#include "host_tree.h"
#include "shared/message.h"
#include "testing/child_process.h"
#include "testing/temporary_home.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
using host::HostTree;
using host::runProgram;
namespace fs = boost::filesystem;

namespace {

// Starts the real host as a child process with different argument lists and judges each run by its
// exit code, its standard output and its standard error. Standard output may hold message frames
// only, so diagnostics are sought in the error text and runs that send no frames must leave the
// output empty. One program tree is built for the whole suite and used through host(). Tests that
// inspect or alter the configuration files beside the program build a tree of their own, so that
// they cannot disturb the shared one.
class HostCommandLine : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { tree = new HostTree; }

    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }

    // Has the same name as the namespace alias. A name in front of `::` is looked up among
    // namespaces and types only, so `host::runHeadless` in the body and in the tests still means
    // the namespace, while a plain `host(...)` calls this function.
    static host::ChildResult host(const std::vector<std::string> &arguments)
    {
        return host::runHeadless(tree->program().string(), arguments);
    }

    /// The module and method types of the frames on standard output.
    static std::vector<std::string> frameKinds(const std::string &output)
    {
        const auto frames = host::splitFrames(output);
        // Bytes left over after the last complete frame would mean stray text on standard output.
        // This is an EXPECT because the ASSERT macros return without a value and so do not compile
        // in a function that returns one.
        EXPECT_EQ(frames.rest, "");
        std::vector<std::string> kinds;
        for (const auto &body : frames.bodies) {
            format::Message message;
            format::from_json(body, message);
            kinds.push_back(message.module.type + "/" + message.method.type);
        }
        return kinds;
    }

    static HostTree *tree;
};

// Stays null until SetUpTestSuite runs, so host() may be called from tests of this suite only.
HostTree *HostCommandLine::tree = nullptr;

// Compared as a whole, so order and number both count: the style message comes once before the
// handshake and once after it.
const std::vector<std::string> startupFrames = {"system/style", "system/handshake", "system/style"};

} // namespace

TEST_F(HostCommandLine, NormalStartsWriteTheStartUpFramesAndEndWithTheInput)
{
    const std::vector<std::vector<std::string>> starts = {
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
        {"any", "thing"},
        {"--parent-window", "not-a-number"},
        {"-p", "12"},
    };
    for (const auto &arguments : starts) {
        const auto result = host(arguments);
        EXPECT_EQ(result.exitCode, 0) << arguments.front() << "\n" << result.errors;
        EXPECT_EQ(frameKinds(result.output), startupFrames) << arguments.front();
        // The end of the empty input is logged as a failed read, yet the exit code stays 0. The
        // text must match the host's log letter for letter.
        EXPECT_NE(result.errors.find("nmh: stdin reading seems to failed"), std::string::npos);
        EXPECT_NE(result.errors.find("<info>: finish"), std::string::npos) << result.errors;
    }
}

TEST_F(HostCommandLine, WithoutAUsableConfigurationSourceTheHostFails)
{
    // None, one and three arguments. A single word that is no extension origin is refused, whereas
    // the two arbitrary words "any" "thing" in the test above are enough for a start.
    const std::vector<std::vector<std::string>> refusals = {
        {},
        {"not-an-extension"},
        {"a", "b", "c"},
    };
    for (const auto &arguments : refusals) {
        const auto result = host(arguments);
        // The number of arguments labels a failure here, because the first row is empty and
        // front() must not be called on an empty vector.
        EXPECT_EQ(result.exitCode, 1) << arguments.size();
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("<error>: exception: "), std::string::npos);
        EXPECT_NE(result.errors.find("no config specified"), std::string::npos) << result.errors;
    }
}

TEST_F(HostCommandLine, AgentPrintsTheUserAgentOnStandardErrorOnly)
{
    // The first element spells out its type because the loop cannot deduce one from a bare braced
    // list; the second element is then converted to that type.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--agent"}, {"-a", "--config", "/no/such/file.json"}}) {
        const auto result = host(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "");
        const auto at = result.errors.find("<info>: User agent: {");
        ASSERT_NE(at, std::string::npos) << result.errors;
        EXPECT_NE(result.errors.find("\"process\":\"plugin\"", at), std::string::npos);
        // The second row also names a configuration file that does not exist. Exit code 0 and no
        // trace of the config option show that the agent option is handled instead of it.
        EXPECT_EQ(result.errors.find("process program option: config"), std::string::npos);
    }
}

TEST_F(HostCommandLine, AlgorithmsOptionArgumentTable)
{
    const std::string usage = "<error>: Wrong number of arguments";
    const std::string none = "<info>: No algorithms found";

    struct Case
    {
        std::vector<std::string> arguments;
        std::string expected;
    };

    // One value is taken as a token name and two as provider name and type, so none or three give
    // the usage text. A type that is not a number still counts as a second value and ends in "No
    // algorithms found".
    const Case cases[] = {
        {{"--algorithms"}, usage},
        {{"-A", "a", "b", "c"}, usage},
        {{"-A", "no such token"}, none},
        {{"-A", "No Such Provider", "not-a-number"}, none},
    };
    for (const auto &c : cases) {
        const auto result = host(c.arguments);
        // Wrong usage ends with 0 too, so only the error text tells these cases apart.
        EXPECT_EQ(result.exitCode, 0) << c.arguments.size();
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find(c.expected), std::string::npos) << result.errors;
        if (c.expected == usage) {
            EXPECT_NE(result.errors.find("Usage: -A,--algorithms <provider_name> <provider_type>"),
                      std::string::npos);
            EXPECT_NE(result.errors.find("or     -A,--algorithms <token_name>"), std::string::npos);
        }
    }
}

TEST_F(HostCommandLine, AnUnreadableUserConfigurationEndsWithExitCodeOne)
{
    // A tree of its own: the user configuration lies beside the program.
    const HostTree own;
    const auto start = [&] { return host::runHeadless(own.program().string(), {"a", "b"}); };
    // A good start comes first: it proves that the tree works and that the user file exists
    // afterwards, so the later failure can only come from the text written over it.
    ASSERT_EQ(start().exitCode, 0);
    const fs::path user = own.folder() / "config.json.user";
    ASSERT_TRUE(fs::exists(user));
    // The unnamed stream is closed at the end of this statement, so the broken text is in the file
    // before the next start reads it.
    std::ofstream(user.string(), std::ios::trunc) << "{ not json";

    const auto result = start();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("<error>: exception: "), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("JSON parse error"), std::string::npos) << result.errors;
}

TEST_F(HostCommandLine, ConfigOptionInstallsFromAFileOrTheResourceAndRefusesAMissingFile)
{
    const HostTree own;
    const fs::path user = own.folder() / "config.json.user";
    const fs::path shipped = own.folder() / "config.json";
    // The value is passed as an argument of its own, so an empty string reaches the program as an
    // empty value and not as a missing one.
    const auto install = [&](const std::string &value) {
        return host::runHeadless(own.program().string(), {"--config", value});
    };

    // A file of the caller's, named with capitals: copied as it is named, over both files.
    const fs::path mine = own.folder() / "Setup" / "Config.JSON";
    fs::create_directories(mine.parent_path());
    {
        // The category "civora.plugin" is the marker of this file. The program's resource carries
        // "orvalen.plugin", so the checks below can tell which source was installed.
        std::ofstream(mine.string())
            << R"({"type":"core","format":{"type":"core","version":"1.3.12.0","category":"civora.plugin"},)"
            << R"("dependencies":[{"type":"system","version":"0.0.0.0","state":""}],"methods":[]})";
    }
    auto result = install(mine.string());
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    // A file that cannot be opened reads as an empty string, so comparing two files proves
    // something only together with a search for text in one of them.
    const auto read = [](const fs::path &path) {
        std::ifstream in(path.string());
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_NE(read(user).find("civora.plugin"), std::string::npos);
    EXPECT_NE(read(shipped).find("civora.plugin"), std::string::npos);
    EXPECT_TRUE(fs::exists(own.folder() / "style.css.user"));

    // With --algorithms as well, only the configuration is installed.
    result = host::runHeadless(own.program().string(), {"--config", mine.string(), "--algorithms"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("reset user config file: "), std::string::npos) << result.errors;
    // A bare --algorithms would print this message, as the argument table test shows; its absence
    // means that the option was not run.
    EXPECT_EQ(result.errors.find("Wrong number of arguments"), std::string::npos);

    // An empty value: the configuration comes from the program's resource.
    result = install("");
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(read(user).find("orvalen.plugin"), std::string::npos);
    EXPECT_EQ(read(user), read(shipped));

    // A missing file is an error and changes nothing.
    const std::string before = read(user);
    // The user file holds the resource's configuration at this point, and it must be the same text
    // after the refused install.
    result = install((own.folder() / "missing.json").string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("<error>: exception: "), std::string::npos) << result.errors;
    EXPECT_EQ(read(user), before);
}

TEST_F(HostCommandLine, AlgorithmsOfAnInstalledProviderAreListed)
{
    const host::TemporaryHome home;
    // The admin tool and the host both get this root through the environment, so the variable must
    // be set before either starts. It belongs to the whole test process and is removed after the
    // host has run, lest later tests see this provider.
    const std::string root = home.path() + "/wincrypt";
    ::setenv("ORVALEN_WINCRYPT_ROOT", root.c_str(), 1);
    const auto added = runProgram(
        std::string(PLUGIN_BIN_DIR) + "/wincrypt-admin",
        {"add-provider", "--name", "Test GOST CSP", "--type", "80", "--key", "gost2012_256"});
    ASSERT_EQ(added.exitCode, 0) << added.errors;

    // Name and type must be those registered above.
    const auto result = host({"--algorithms", "Test GOST CSP", "80"});
    ::unsetenv("ORVALEN_WINCRYPT_ROOT");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    const auto at = result.errors.find("<info>: Founded algorithms:");
    ASSERT_NE(at, std::string::npos) << result.errors;
    // The heading itself begins with "<info>: " at position `at`. Searching from `at + 1` passes
    // over it, so a match means at least one further line follows.
    EXPECT_NE(result.errors.find("<info>: ", at + 1), std::string::npos);
}

TEST_F(HostCommandLine, TheUserConfigurationRecordsTheInstalledProvidersOfEachStart)
{
    const HostTree own;
    const host::TemporaryHome home;
    const std::string root = home.path() + "/wincrypt";
    ::setenv("ORVALEN_WINCRYPT_ROOT", root.c_str(), 1);
    const auto addProvider = [](const std::string &name, const std::string &version) {
        return runProgram(std::string(PLUGIN_BIN_DIR) + "/wincrypt-admin",
                          {"add-provider", "--name", name, "--type", "80", "--key",
                           "gost2012_256", "--version", version});
    };
    const auto read = [&] {
        std::ifstream in((own.folder() / "config.json.user").string());
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Two providers of one type, one of them of the older version.
    ASSERT_EQ(addProvider("Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", "4.0")
                  .exitCode,
              0);
    // Has the same type, 80, as the provider before it; both must appear in the configuration, so
    // neither may displace the other.
    ASSERT_EQ(addProvider("Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider", "3.4")
                  .exitCode,
              0);
    auto result = host::runHeadless(own.program().string(), {"a", "b"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::string config = read();
    // The literal stands for backslash and quotation mark in the file: the name is quoted inside a
    // JSON string, where its quotation marks are escaped.
    EXPECT_NE(config.find("\\\"КриптоПро CSP\\\" версия 4.0"), std::string::npos) << config;
    EXPECT_NE(config.find("Крипто-КОМ"), std::string::npos) << config;
    // Checked before the third provider is added, so that finding this name after the second start
    // can only be due to that provider.
    EXPECT_EQ(config.find("Quarnet"), std::string::npos) << config;

    // A provider added later is recorded by the next start.
    ASSERT_EQ(runProgram(std::string(PLUGIN_BIN_DIR) + "/wincrypt-admin",
                         {"add-provider", "--name",
                          "Tessarin GOST 2012/512 Cryptographic Service Provider", "--type", "77",
                          "--key", "gost2012_512"})
                  .exitCode,
              0);
    // Runs on the tree that already has a user file, which shows that the providers are recorded
    // at each start and not just when the file is first made. The earlier provider must still be
    // there.
    result = host::runHeadless(own.program().string(), {"a", "b"});
    ::unsetenv("ORVALEN_WINCRYPT_ROOT");
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    config = read();
    EXPECT_NE(config.find("\\\"КриптоПро CSP\\\" версия 4.0"), std::string::npos) << config;
    EXPECT_NE(config.find("Quarnet"), std::string::npos) << config;
}
