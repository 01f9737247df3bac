/*
 * Checks how a configuration, given as a file or built in, is installed together with its style
 * sheet, the source tree's translation and the token libraries. The fixture describes a throwaway
 * installation in InstallPaths; a test prepares files there, calls detail::installConfig() and
 * examines the resulting files and log. The sources lie in a separate tree, which some tests spoil
 * to see copying refused. The public installConfig(), which takes no paths, is called only with a
 * missing file, where it has to fail before writing.
 */
#include "src/install_config.h"

#include "shared/config_file.h"
#include "testing/severity_log.h"
#include "testing/trusted_folder.h"
#include "ui/gui_registry.h"

#include <QFile>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace support = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

std::string readFile(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is complete and closed when the statement ends.
void writeFile(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << bytes;
}

// Returns the built-in file's bytes, the reference for what was installed. A resource that cannot
// be opened is recorded as a failure, so that an empty result does not pass unnoticed.
std::string resource(const QString &path)
{
    ui::initResources();
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll().toStdString();
}

// The form in which paths appear in the log. Nothing is escaped, so it suits only paths without a
// quote in them.
std::string quoted(const fs::path &path)
{
    return "\"" + path.string() + "\"";
}

// A small but complete configuration in which only the category varies. The category decides which
// edition's style sheet gets installed.
std::string configText(const std::string &category)
{
    return R"({"type":"core","format":{"type":"core","version":"1.3.12.0","category":")" + category
           + R"("},"dependencies":[{"type":"crypto","version":"0.0.0.0"}]})";
}

class InstallConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each % becomes a random hexadecimal digit, so runs that share a home folder do not meet
        // in the same place.
        base = fs::path(std::getenv("HOME")) / fs::unique_path("install-config-%%%%-%%%%");
        paths.programDir = base / "program";
        fs::create_directories(paths.programDir);
        fs::create_directories(base / "data");
        paths.userConfig = base / "data" / "config.json.user";
        paths.shippedConfig = paths.programDir / "config.json";
        paths.configResource = ":/orvalen_plugin/config.json";
        paths.userStyle = base / "data" / "style.css.user";
        paths.programStyle = paths.programDir / "style.css";
        // The source tree lies where only its owner may change anything up to "/": the
        // option copies nothing from anywhere else.
        tree = trusted.path() / "tree";
        // Only the path is set here. The file does not exist until a test writes it, so by default
        // there is no translation to copy.
        paths.devLocalization = tree / "_qtlocalization" / "localization.qm";
        paths.localization = paths.programDir / "localization.qm";
    }

    void TearDown() override { fs::remove_all(base); }

    const TrustedFolder trusted;
    fs::path base;
    fs::path tree;
    // Tests may change this before the call. SetUp() leaves tokenResources alone, so libraries
    // come into play only in the tests that fill it.
    detail::InstallPaths paths;
};

TEST_F(InstallConfigTest, GivenFileBecomesUserAndShippedConfig)
{
    // The option's value is taken as given, capitals included.
    const fs::path file = base / "Setup" / "Config.JSON";
    writeFile(file, configText("orvalen.plugin"));
    // An older user configuration has to be replaced, not kept.
    writeFile(paths.userConfig, "stale");
    support::SeverityLog log;
    detail::installConfig(file, paths);

    EXPECT_EQ(readFile(paths.userConfig), configText("orvalen.plugin"));
    EXPECT_EQ(readFile(paths.shippedConfig), configText("orvalen.plugin"));
    const std::string style = resource(":/orvalen_plugin/style.css");
    EXPECT_FALSE(style.empty());
    EXPECT_EQ(readFile(paths.userStyle), style);
    EXPECT_EQ(readFile(paths.programStyle), style);
    // The whole log is compared, so an extra line, such as one about a translation or token
    // libraries, fails the test too. The shipped copy, not the given file, is named as the source
    // of the user's configuration.
    const std::string expected = "info: process program option: config " + quoted(file)
                                 + "\ninfo: reset user config file: " + quoted(paths.userConfig)
                                 + " from default config file: " + quoted(paths.shippedConfig)
                                 + "\ninfo: reset user style file: " + quoted(paths.userStyle)
                                 + " from default style file: " + quoted(paths.programStyle) + "\n";
    EXPECT_EQ(log.text(), expected);
}

TEST_F(InstallConfigTest, StyleFollowsEditionOfInstalledConfig)
{
    const fs::path file = base / "civora.json";
    writeFile(file, configText("civora.plugin"));
    detail::installConfig(file, paths);

    const std::string style = resource(":/civora_plugin/style.css");
    // If both editions had the same style sheet, the checks below could not tell which one was
    // installed.
    EXPECT_NE(style, resource(":/orvalen_plugin/style.css"));
    EXPECT_EQ(readFile(paths.userStyle), style);
    EXPECT_EQ(readFile(paths.programStyle), style);
}

TEST_F(InstallConfigTest, EmptyValueInstallsBuiltInConfig)
{
    support::SeverityLog log;
    detail::installConfig(fs::path(), paths);

    const std::string shipped = resource(":/orvalen_plugin/config.json");
    EXPECT_EQ(readFile(paths.userConfig), shipped);
    EXPECT_EQ(readFile(paths.shippedConfig), shipped);
    // Read back through the loader as well, which shows that the built-in file parses and carries
    // the expected category.
    EXPECT_EQ(format::loadConfig(paths.userConfig)->format.category, "orvalen.plugin");
    EXPECT_EQ(readFile(paths.userStyle), resource(":/orvalen_plugin/style.css"));
    EXPECT_NE(log.text().find("info: process program option: config \"\"\n"
                              "info: reset config file from resource: "
                              "\":/orvalen_plugin/config.json\"\n"),
              std::string::npos);
}

TEST_F(InstallConfigTest, MissingFileRaisesBeforeAnythingIsWritten)
{
    writeFile(paths.userConfig, "kept");
    const fs::path missing = base / "Missing.json";
    // Both entry points are tried: the one that is handed its paths and the one that looks them
    // up.
    for (const bool registryPaths : {false, true}) {
        try {
            if (registryPaths) {
                // The check comes before the program's own folders are looked up.
                installConfig(missing);
            } else {
                detail::installConfig(missing, paths);
            }
            // Reached only when nothing was thrown. It records the failure and lets the loop go on
            // to the other entry point.
            ADD_FAILURE() << "no error for a missing file";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find(quoted(missing)), std::string::npos)
                << error.what();
        }
    }
    // The older configuration survives and no other file appears, so the check has to come before
    // the first write.
    EXPECT_EQ(readFile(paths.userConfig), "kept");
    EXPECT_FALSE(fs::exists(paths.shippedConfig));
    EXPECT_FALSE(fs::exists(paths.userStyle));
}

TEST_F(InstallConfigTest, UnparsableFileRaisesParseError)
{
    const fs::path file = base / "broken.json";
    // JSON cut off after a key. As neither configuration may exist afterwards, parsing has to come
    // before writing.
    writeFile(file, "{\"type\":");
    EXPECT_THROW(detail::installConfig(file, paths), std::exception);
    EXPECT_FALSE(fs::exists(paths.userConfig));
    EXPECT_FALSE(fs::exists(paths.shippedConfig));
}

TEST_F(InstallConfigTest, SourceTreeTranslationIsCopiedWhenPresent)
{
    detail::installConfig(fs::path(), paths);
    EXPECT_FALSE(fs::exists(paths.localization));

    writeFile(paths.devLocalization, "translation");
    support::SeverityLog log;
    // The second call runs over the files the first one left, so installing again has to work as
    // well.
    detail::installConfig(fs::path(), paths);
    EXPECT_EQ(readFile(paths.localization), "translation");
    EXPECT_NE(log.text().find("info: reset user localization file: " + quoted(paths.localization)
                              + " from default localization file: " + quoted(paths.devLocalization)
                              + "\n"),
              std::string::npos);
}

TEST_F(InstallConfigTest, TokenLibrariesAreCopiedAndMissingFoldersSkipped)
{
    const fs::path rutoken = tree / "tokens" / "rutoken" / "resource" / "linux" / "x86_64";
    writeFile(rutoken / "librtpkcs11ecp.so", "library");
    fs::permissions(rutoken / "librtpkcs11ecp.so", fs::perms(0755));
    writeFile(rutoken / "notes.txt", "notes");
    // Only files directly in the vendor folder are copied: neither this folder nor, flattened, its
    // contents may turn up in the program folder.
    fs::create_directories(rutoken / "nested");
    writeFile(rutoken / "nested" / "inner.so", "inner");
    // An entry of the program folder that points elsewhere is replaced, not written through.
    writeFile(base / "outside.txt", "outside");
    // If the copy were written through this link, outside.txt would end up holding "notes". The
    // link itself has to give way to a regular file.
    fs::create_symlink(base / "outside.txt", paths.programDir / "notes.txt");
    const fs::path jacarta = tree / "tokens" / "jacarta" / "resource" / "linux" / "x86_64";
    // One entry for each outcome: a folder that exists, a path with nothing there, and no path at
    // all. The last two are logged and do not stop the installation.
    paths.tokenResources = {{"rutoken", rutoken}, {"jacarta", jacarta}, {"esmart", {}}};

    support::SeverityLog log;
    ASSERT_NO_THROW(detail::installConfig(fs::path(), paths));

    EXPECT_EQ(readFile(paths.programDir / "librtpkcs11ecp.so"), "library");
    // The mask keeps the nine read, write and execute bits, so the comparison shows that 0755 came
    // along with the copy.
    EXPECT_EQ(fs::status(paths.programDir / "librtpkcs11ecp.so").permissions() & fs::all_all,
              fs::perms(0755));
    EXPECT_FALSE(fs::is_symlink(paths.programDir / "notes.txt"));
    EXPECT_EQ(readFile(paths.programDir / "notes.txt"), "notes");
    EXPECT_EQ(readFile(base / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(paths.programDir / "nested"));
    EXPECT_FALSE(fs::exists(paths.programDir / "inner.so"));
    const std::string text = log.text();
    EXPECT_NE(text.find("info: copy token libs to: " + quoted(paths.programDir)
                        + " from token resource dir: " + quoted(rutoken) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("info: no token resource dir for jacarta: " + quoted(jacarta)
                        + ", nothing to copy\n"),
              std::string::npos);
    EXPECT_NE(text.find("info: no token resource dir for esmart, nothing to copy\n"),
              std::string::npos);
}

TEST_F(InstallConfigTest, SourcesOthersCouldHavePlacedAreNotCopied)
{
    const fs::path vendor = tree / "tokens" / "rutoken" / "resource" / "linux" / "x86_64";
    const fs::path library = vendor / "librtpkcs11ecp.so";
    const fs::path translations = paths.devLocalization.parent_path();
    // The expected folder warnings name the offending folder by its resolved path, while the
    // source is quoted as it was given. The two differ when a link lies on the way.
    const auto real = [](const fs::path &path) { return fs::canonical(path).string(); };

    struct Case
    {
        const char *what;
        // Giving files to another user takes root's rights, so these cases are skipped for anyone
        // else.
        bool needsRoot;
        /// Spoils the source tree once the library and the translation were written.
        std::function<void()> spoil;
        /// The warning about the token libraries, and why the translation is refused.
        std::function<std::string()> libraryWarning;
        // The reason alone; the loop puts the file's name in front of it.
        std::function<std::string()> translationRefusal;
        /// Whether a well-kept file beside the library is copied.
        bool neighbourCopied;
    };

    // The expected texts are functions because the tree is not there yet when this array is built,
    // and canonical() throws for a missing path. A fault in a folder, even one far above the
    // libraries such as "tokens", rules out all the files below it; a fault in one file rules out
    // that file only, so notes.txt is still copied.
    const Case cases[] = {
        {"folders everyone may write",
         false,
         [&] {
             fs::permissions(vendor, fs::perms(0777));
             fs::permissions(translations, fs::perms(0777));
         },
         [&] {
             return "token resource dir " + quoted(vendor) + " is not copied: folder "
                    + real(vendor) + " writable by group or others";
         },
         [&] { return "folder " + real(translations) + " writable by group or others"; },
         false},
        {"folders of another user",
         true,
         [&] {
             ASSERT_EQ(::chown((tree / "tokens").c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(translations.c_str(), 65534, 65534), 0);
         },
         [&] {
             return "token resource dir " + quoted(vendor) + " is not copied: folder "
                    + real(tree / "tokens") + " not owned by root";
         },
         [&] { return "folder " + real(translations) + " not owned by root"; },
         false},
        {"files everyone may write",
         false,
         [&] {
             fs::permissions(library, fs::perms(0666));
             fs::permissions(paths.devLocalization, fs::perms(0666));
         },
         [&] {
             return "token library " + quoted(library)
                    + " is not copied: writable by group or others";
         },
         [] { return std::string("writable by group or others"); },
         true},
        {"files of another user",
         true,
         [&] {
             ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(paths.devLocalization.c_str(), 65534, 65534), 0);
         },
         [&] { return "token library " + quoted(library) + " is not copied: not owned by root"; },
         [] { return std::string("not owned by root"); },
         true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        if (test.needsRoot && ::geteuid() != 0) {
            continue;
        }
        // Starts afresh, since changed modes and owners would carry over into the next case, and a
        // notes.txt copied earlier would pass for one copied now.
        fs::remove_all(tree);
        fs::remove_all(paths.programDir);
        fs::create_directories(paths.programDir);
        writeFile(library, "planted");
        writeFile(vendor / "notes.txt", "notes");
        writeFile(paths.devLocalization, "planted translation");
        // Comes after the writing, because it changes the mode or owner of files and folders that
        // have to exist.
        test.spoil();
        paths.tokenResources = {{"rutoken", vendor}};

        support::SeverityLog log;
        // A refused source is a warning, not an error: the installation goes on without it.
        ASSERT_NO_THROW(detail::installConfig(fs::path(), paths));

        EXPECT_FALSE(fs::exists(paths.programDir / "librtpkcs11ecp.so"));
        EXPECT_FALSE(fs::exists(paths.localization));
        EXPECT_EQ(fs::exists(paths.programDir / "notes.txt"), test.neighbourCopied);
        const std::string text = log.text();
        EXPECT_NE(text.find("warning: " + test.libraryWarning() + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("warning: localization file " + quoted(paths.devLocalization)
                            + " is not copied: " + test.translationRefusal() + "\n"),
                  std::string::npos)
            << text;
        // A refused copy must not be reported as done.
        EXPECT_EQ(text.find("reset user localization file"), std::string::npos) << text;
    }
}

TEST_F(InstallConfigTest, LinksInTheVendorFolderAreNotFollowed)
{
    const fs::path vendor = tree / "tokens" / "rutoken" / "resource" / "linux" / "x86_64";
    // The target exists and is an ordinary file, so the entry can be skipped only for being a
    // link, not for leading nowhere.
    writeFile(base / "elsewhere.so", "elsewhere");
    fs::create_directories(vendor);
    fs::create_symlink(base / "elsewhere.so", vendor / "librtpkcs11ecp.so");
    paths.tokenResources = {{"rutoken", vendor}};

    support::SeverityLog log;
    ASSERT_NO_THROW(detail::installConfig(fs::path(), paths));
    EXPECT_FALSE(fs::exists(paths.programDir / "librtpkcs11ecp.so"));
    EXPECT_NE(
        log.text().find("skip " + quoted(vendor / "librtpkcs11ecp.so") + ", not a regular file"),
        std::string::npos)
        << log.text();
}

} // namespace
