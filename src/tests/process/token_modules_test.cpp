// The token modules inside the real host: --algorithms with a token name, and the
// per-module library overrides.
#include "host_tree.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
using host::HostTree;
using host::runProgram;
namespace fs = boost::filesystem;

namespace {

constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

class HostTokenModules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!fs::exists(fs::path(PLUGIN_BIN_DIR) / "modules" / "libtalvik.so")) {
            GTEST_SKIP() << "the token modules are not built";
        }
        root = tree.folder() / "tokens";
        ::setenv("ORVALEN_SOFTTOKEN_ROOT", root.c_str(), 1);
        // The vendor copy lies outside the program folder: only the override can reach it.
        fs::create_directories(tree.folder() / "vendor");
        rutoken = tree.folder() / "vendor" / "librtpkcs11ecp.so";
        fs::copy_file(fs::path(PLUGIN_BIN_DIR) / "libplugin_softtoken.so", rutoken);
    }

    void TearDown() override
    {
        ::unsetenv("ORVALEN_SOFTTOKEN_ROOT");
        ::unsetenv("ORVALEN_RUTOKEN_LIBRARY");
        ::unsetenv("ORVALEN_JACARTA_LIBRARY");
    }

    void makeToken(const std::string &slot, const std::string &model, const std::string &serial)
    {
        const auto made = runProgram((fs::path(PLUGIN_BIN_DIR) / "softtoken-admin").string(),
                                     {"init-token", "--slot", slot, "--model", model, "--label",
                                      "label " + slot, "--serial", serial},
                                     "87654321\n12345678\n");
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    HostTree tree;
    fs::path root;
    fs::path rutoken;
};

TEST_F(HostTokenModules, AlgorithmsOfATokenNamedByItsSerialInOtherCase)
{
    makeToken("1", "Rutoken ECP", "ab12CD");
    ::setenv("ORVALEN_RUTOKEN_LIBRARY", rutoken.c_str(), 1);
    const auto result = runProgram(tree.program().string(), {"--algorithms", "AB12cd"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("<info>: Founded algorithms:"), std::string::npos)
        << result.errors;
    for (const char *algorithm : {"1.2.643.2.2.3", "1.2.643.7.1.1.2.2", "sha256"}) {
        EXPECT_NE(result.errors.find(std::string("<info>: ") + algorithm + "\n"), std::string::npos)
            << algorithm;
    }
}

TEST_F(HostTokenModules, WithoutAnOverrideTheCurrentFoldersLibraryIsNotLoaded)
{
    makeToken("1", "Rutoken ECP", "5555");
    // A library in the current folder (not the program folder) must not be picked up.
    const fs::path elsewhere = tree.folder() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(rutoken, elsewhere / "librtpkcs11ecp.so");
    const std::string command = "cd '" + elsewhere.string() + "' && exec '"
                                + tree.program().string() + "' --algorithms 5555";
    const auto result = runProgram("/bin/sh", {"-c", command});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("<info>: No algorithms found"), std::string::npos)
        << result.errors;
}

TEST_F(HostTokenModules, TheJacartaOverrideOnSoftHsmListsNoneOfItsTokens)
{
    if (::access(softHsmLibrary, R_OK) != 0) {
        GTEST_SKIP() << "softhsm2 is not installed";
    }
    const fs::path tokens = tree.folder() / "softhsm-tokens";
    fs::create_directories(tokens);
    const fs::path conf = tree.folder() / "softhsm2.conf";
    {
        std::ofstream(conf.string()) << "directories.tokendir = " << tokens.string()
                                     << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    }
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const auto made = runProgram("/usr/bin/softhsm2-util",
                                 {"--init-token", "--free", "--label", "hsm", "--so-pin",
                                  "87654321", "--pin", "12345678"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    ::setenv("ORVALEN_JACARTA_LIBRARY", softHsmLibrary, 1);
    const auto result = runProgram(tree.program().string(), {"--algorithms", "hsm"});
    ::unsetenv("SOFTHSM2_CONF");
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("<info>: No algorithms found"), std::string::npos)
        << result.errors;
}

} // namespace
