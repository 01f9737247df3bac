// The install step: the installed tree runs on its own, and the native-messaging manifest
// names the installed program and only the configured extension.
#include "host_tree.h"
#include "testing/child_process.h"
#include "testing/temporary_home.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>

namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

std::string readFile(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(Install, TheInstalledHostRunsFromItsOwnFolder)
{
    const host::TemporaryHome home;
    const fs::path prefix = fs::path(home.path()) / "prefix";
    const auto install = host::runProgram(
        CMAKE_PROGRAM, {"--install", PLUGIN_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.errors;

    const fs::path folder = prefix / PLUGIN_INSTALL_DIR;
    for (const char *file : {"plugin",
                             "config.json",
                             "style.css",
                             "libplugin_environment.so",
                             "libplugin_wincrypt.so",
                             "modules/libquenby.so",
                             "modules/libbrenna.so"}) {
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    }

    const auto run = host::runHeadless((folder / "plugin").string(), {"chrome-extension://x/"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(host::splitFrames(run.output).bodies.size(), 3u) << run.errors;
}

TEST(Install, TheManifestNamesTheProgramAndOnlyTheExtension)
{
    const host::TemporaryHome home;
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    const auto written = host::runProgram(CMAKE_PROGRAM,
                                          {"-Dhost_name=com.velmor.plugin",
                                           "-Dextension_id=" + id,
                                           "-Dscope=user",
                                           "-Dprogram=/opt/host/plugin",
                                           "-P",
                                           MANIFEST_SCRIPT});
    ASSERT_EQ(written.exitCode, 0) << written.output << written.errors;

    for (const char *browser : {"chromium", "google-chrome"}) {
        const fs::path file = fs::path(home.path()) / ".config" / browser / "NativeMessagingHosts"
                              / "com.velmor.plugin.json";
        ASSERT_TRUE(fs::exists(file)) << file;
        rapidjson::Document manifest;
        manifest.Parse(readFile(file).c_str());
        ASSERT_TRUE(manifest.IsObject());
        EXPECT_STREQ(manifest["name"].GetString(), "com.velmor.plugin");
        EXPECT_STREQ(manifest["path"].GetString(), "/opt/host/plugin");
        EXPECT_STREQ(manifest["type"].GetString(), "stdio");
        ASSERT_EQ(manifest["allowed_origins"].Size(), 1u);
        EXPECT_EQ(manifest["allowed_origins"][0].GetString(), "chrome-extension://" + id + "/");
    }
}

TEST(Install, NoManifestWithoutAnExtensionId)
{
    const host::TemporaryHome home;
    const auto written = host::runProgram(CMAKE_PROGRAM,
                                          {"-Dhost_name=com.velmor.plugin",
                                           "-Dextension_id=",
                                           "-Dscope=user",
                                           "-Dprogram=/opt/host/plugin",
                                           "-P",
                                           MANIFEST_SCRIPT});
    EXPECT_EQ(written.exitCode, 0);
    EXPECT_NE(written.errors.find("PLUGIN_EXTENSION_ID is not set"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / ".config" / "chromium"));
}

TEST(Install, TheAdminCommandsAreInstalledAndRun)
{
    const host::TemporaryHome home;
    const fs::path prefix = fs::path(home.path()) / "prefix";
    const auto install = host::runProgram(
        CMAKE_PROGRAM, {"--install", PLUGIN_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.errors;
    EXPECT_TRUE(fs::exists(prefix / PLUGIN_INSTALL_DIR / "libplugin_softtoken.so"));

    // They run from the prefix alone: the build tree's libraries are out of reach.
    const fs::path bin = prefix / "bin";
    const auto help = host::runProgram((bin / "wincrypt-admin").string(), {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.errors;
    EXPECT_NE(help.output.find("usage: wincrypt-admin"), std::string::npos) << help.output;
    const auto list =
        host::runProgram((bin / "softtoken-admin").string(),
                         {"--root", (fs::path(home.path()) / "tokens").string(), "list"});
    EXPECT_EQ(list.exitCode, 0) << list.errors;
}
