// The install step: the installed tree runs on its own, and the native-messaging manifest
// names the installed program and only the configured extension.
#include "host_tree.h"
#include "testing/child_process.h"
#include "testing/temporary_home.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so callers check
// separately that the file exists or that the content parses.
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
    // Installs the finished build below a prefix in the temporary home, so nothing outside it is
    // needed as a target.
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
                             "modules/libbrenna.so",
                             "localization.qm"}) {
        // EXPECT rather than ASSERT lets one run report all the missing files together.
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    }
    // The translation as the build made it, among the files the install lists (its output
    // names each file it writes into install_manifest.txt).
    EXPECT_EQ(readFile(folder / "localization.qm"),
              readFile(fs::path(PLUGIN_BUILD_DIR) / "bin" / "localization.qm"));
    // CMake prints this line for a file it really copies, and the prefix is new, so the
    // translation cannot be reported as already up to date.
    EXPECT_NE(install.output.find("-- Installing: " + (folder / "localization.qm").string() + "\n"),
              std::string::npos)
        << install.output;

    // The host gets no input, so it sends its opening messages, meets the end of input and must
    // exit with 0.
    const auto run = host::runHeadless((folder / "plugin").string(), {"chrome-extension://x/"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Three whole frames are the host's own opening messages, the same number that the data folder
    // tests read before sending a request.
    EXPECT_EQ(host::splitFrames(run.output).bodies.size(), 3u) << run.errors;
}

TEST(Install, TheManifestNamesTheProgramAndOnlyTheExtension)
{
    const host::TemporaryHome home;
    // The letters a to p twice over: 32 characters, the form of an extension id.
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    // The definitions stand before -P because CMake's script mode only takes those that come ahead
    // of the script.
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
        // A missing manifest ends the test here, before an empty text is parsed and its members
        // are looked up.
        ASSERT_TRUE(fs::exists(file)) << file;
        rapidjson::Document manifest;
        manifest.Parse(readFile(file).c_str());
        ASSERT_TRUE(manifest.IsObject());
        EXPECT_STREQ(manifest["name"].GetString(), "com.velmor.plugin");
        EXPECT_STREQ(manifest["path"].GetString(), "/opt/host/plugin");
        EXPECT_STREQ(manifest["type"].GetString(), "stdio");
        // Exactly one origin may be listed. The size is asserted first because the next line reads
        // element 0.
        ASSERT_EQ(manifest["allowed_origins"].Size(), 1u);
        // The origin must end in a slash after the id.
        EXPECT_EQ(manifest["allowed_origins"][0].GetString(), "chrome-extension://" + id + "/");
    }
}

// An empty id is not an error: the script exits with 0, explains itself on standard error and
// writes no manifest, so an installation without an extension can still succeed.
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
    // The library is looked for in the program's folder, while the commands themselves lie in bin
    // below the prefix.
    EXPECT_TRUE(fs::exists(prefix / PLUGIN_INSTALL_DIR / "libplugin_softtoken.so"));

    // They run from the prefix alone: the build tree's libraries are out of reach.
    const fs::path bin = prefix / "bin";
    const auto help = host::runProgram((bin / "wincrypt-admin").string(), {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.errors;
    EXPECT_NE(help.output.find("usage: wincrypt-admin"), std::string::npos) << help.output;
    // The test does not create the tokens folder itself, so listing must succeed with a root that
    // holds nothing from this test.
    const auto list =
        host::runProgram((bin / "softtoken-admin").string(),
                         {"--root", (fs::path(home.path()) / "tokens").string(), "list"});
    EXPECT_EQ(list.exitCode, 0) << list.errors;
}

namespace {

/// A project of its own that installs a stand-in program with the manifest module of the
/// build, configured with the extension id `id`; the result of the configure step.
struct ManifestProject
{
    // `build` is kept beside the result because a later install step needs it, both to run and to
    // find the list of installed files.
    fs::path build;
    host::ChildResult configured;
};

ManifestProject configureManifestProject(const fs::path &folder, const std::string &id)
{
    const fs::path source = folder / "source";
    fs::create_directories(source);
    std::ofstream(source / "plugin") << "#!/bin/sh\n";
    std::ofstream(source / "CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.16)\n"
           "project(manifest_check NONE)\n"
           "set(PLUGIN_INSTALL_DIR lib/orvalen-plugin)\n"
           "list(APPEND CMAKE_MODULE_PATH [=["
        << fs::path(MANIFEST_SCRIPT).parent_path().string()
        << "]=])\n"
           "install(PROGRAMS plugin DESTINATION ${PLUGIN_INSTALL_DIR})\n"
           "include(NativeMessagingManifest)\n";
    ManifestProject project{folder / "build", {}};
    // A refused id shows as a failed configure step. The result is returned unchecked, so the
    // caller decides whether failure is what it expects.
    project.configured = host::runProgram(CMAKE_PROGRAM,
                                          {"-S",
                                           source.string(),
                                           "-B",
                                           project.build.string(),
                                           "-G",
                                           "Ninja",
                                           "-DPLUGIN_EXTENSION_ID=" + id,
                                           "-DPLUGIN_MANIFEST_SCOPE=user"});
    return project;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    // A newline at the end of the text adds no empty entry: a text of two lines gives two strings
    // with or without it.
    for (std::string line; std::getline(in, line);) {
        found.push_back(line);
    }
    return found;
}

} // namespace

TEST(Install, OnlyAnIdOfExactly32LettersAToPIsAccepted)
{
    const host::TemporaryHome home;

    // Each refused id misses by one thing: 31 letters, 33 letters, a capital first letter, or a
    // last letter q, just past the allowed range.
    const struct
    {
        std::string id;
        bool accepted;
    } cases[] = {
        {std::string(31, 'a'), false},
        {"abcdefghijklmnopabcdefghijklmnop", true},
        {std::string(33, 'p'), false},
        {"Abcdefghijklmnopabcdefghijklmnop", false},
        {"abcdefghijklmnopabcdefghijklmnoq", false},
    };

    int index = 0;
    for (const auto &test : cases) {
        SCOPED_TRACE(test.id);
        // Each case is configured in a folder of its own, id0, id1 and so on, so no CMake cache
        // carries an id over from the case before.
        const auto project = configureManifestProject(
            fs::path(home.path()) / ("id" + std::to_string(index++)), test.id);
        if (test.accepted) {
            EXPECT_EQ(project.configured.exitCode, 0) << project.configured.errors;
        } else {
            EXPECT_NE(project.configured.exitCode, 0);
            // CMake wraps the message's lines.
            const std::string said =
                std::regex_replace(project.configured.errors, std::regex("\\s+"), " ");
            EXPECT_NE(said.find("exactly 32 letters a-p"), std::string::npos) << said;
        }
    }
}

// Whatever the prefix holds, each browser's manifest is JSON naming the installed program, and
// the list of installed files holds both manifests, so that removing the listed files leaves
// no manifest behind.
TEST(Install, TheManifestIsJsonForEveryPrefixAndListedWithTheInstalledFiles)
{
    const host::TemporaryHome home;
    // The variable must be set at this point, since a path cannot be built from a null pointer.
    // The manifests are expected below this folder, not below the prefix.
    const fs::path configHome = std::getenv("XDG_CONFIG_HOME");
    int index = 0;
    // The names cover blanks and letters outside ASCII, a single quote, a double quote and a tab.
    // The last two cannot stand unescaped inside a JSON string, so a path pasted in as it is would
    // break the manifest.
    for (const std::string prefixName :
         {"with a blank and Кириллица", "it's here", "say \"hi\"", "a\ttab"}) {
        SCOPED_TRACE(prefixName);
        // The project itself lies in a plainly named folder, so only the install prefix carries
        // the difficult characters.
        const fs::path folder = fs::path(home.path()) / ("prefix" + std::to_string(index++));
        const auto project = configureManifestProject(folder, "abcdefghijklmnopabcdefghijklmnop");
        ASSERT_EQ(project.configured.exitCode, 0) << project.configured.errors;
        const fs::path destdir = folder / "stage";
        const fs::path prefix = fs::path(home.path()) / prefixName;
        // env sets DESTDIR for this one command and leaves the test's own environment as it was.
        // CMake then puts it in front of each absolute target path.
        const auto installed = host::runProgram("/usr/bin/env",
                                                {"DESTDIR=" + destdir.string(),
                                                 CMAKE_PROGRAM,
                                                 "--install",
                                                 project.build.string(),
                                                 "--prefix",
                                                 prefix.string()});
        ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;

        const std::string program = (prefix / "lib/orvalen-plugin/plugin").string();
        // Both parts are joined as plain text because `program` is already absolute: a stage of
        // /t/stage and a program /t/p/plugin give /t/stage/t/p/plugin.
        EXPECT_TRUE(fs::exists(destdir.string() + program));
        // The list names the files where they will be, without DESTDIR.
        std::vector<std::string> expected{program};
        for (const char *browser : {"chromium", "google-chrome"}) {
            const std::string manifestPath =
                (configHome / browser / "NativeMessagingHosts" / "com.velmor.plugin.json").string();
            expected.push_back(manifestPath);
            // The manifest is written below the stage, although its path comes from the
            // configuration folder and not from the prefix.
            const std::string file = destdir.string() + manifestPath;
            rapidjson::Document manifest;
            manifest.Parse(readFile(file).c_str());
            ASSERT_TRUE(manifest.IsObject()) << readFile(file);
            ASSERT_TRUE(manifest["path"].IsString());
            // The parsed value must equal the path without the stage, with quotes and tabs
            // restored from their escapes, because that is where the program will finally be.
            EXPECT_EQ(manifest["path"].GetString(), program);
        }
        // CMake writes this list into the build folder during the install step, so it is read only
        // after that step has succeeded.
        auto listed = lines(readFile(project.build / "install_manifest.txt"));
        // Sorting both sides leaves the order of installation out of the comparison. The lists
        // must still match entry for entry, so a missing, extra or repeated path fails: one
        // program and two manifests, three lines in all.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
    }
}
