// The translation through the real program: a host whose folder holds the translation the build
// ships starts without a word about it; one whose "localization.qm" is empty, a folder or a link
// to a file others may write starts all the same and says why it shows the English texts; and
// the installer option puts the source tree's translation back into the program folder.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "testing/child_process.h"
#include "testing/trusted_folder.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

const fs::path shipped = fs::path(PLUGIN_BIN_DIR) / "localization.qm";

std::string bytesOf(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void copyShipped(const fs::path &to)
{
    fs::copy_file(shipped, to, fs::copy_option::overwrite_if_exists);
    ::chmod(to.c_str(), 0644);
}

/// What a host started in `tree` logs until it has sent its start-up frames and ended.
std::string startUpLog(const host::HostTree &tree)
{
    using namespace std::chrono_literals;
    client::HostProcess process(
        host::headlessHost(tree.program().string(), {"chrome-extension://x/"}));
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_TRUE(process.readMessage(60s)) << process.stderrText();
    }
    process.closeInput();
    const auto status = process.wait(host::hostDeadline);
    EXPECT_EQ(status.shellCode(), 0) << process.stderrText();
    return process.stderrText();
}

TEST(HostTranslationFile, TheShippedFileLoadsAndABadOneIsToldAndSkipped)
{
    struct Case
    {
        const char *what;
        std::function<void(const fs::path &file, const fs::path &spare)> make;
        /// Why the file is not loaded; empty when it loads.
        std::string reason;
    };

    const Case cases[] = {
        {"the shipped file", [](const fs::path &file, const fs::path &) { copyShipped(file); }, ""},
        {"a file of 0 bytes",
         [](const fs::path &file, const fs::path &) {
             std::ofstream(file.string());
             ::chmod(file.c_str(), 0644);
         },
         "not a translation file"},
        {"a folder",
         [](const fs::path &file, const fs::path &) { fs::create_directory(file); },
         "not a regular file"},
        {"a link to a file others may write",
         [](const fs::path &file, const fs::path &spare) {
             copyShipped(spare);
             ::chmod(spare.c_str(), 0666);
             fs::create_symlink(spare, file);
         },
         "not a regular file"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        const TrustedFolder trusted;
        const host::HostTree tree(fs::canonical(trusted.path()));
        ::chmod(tree.folder().c_str(), 0755);
        const fs::path file = tree.folder() / "localization.qm";
        test.make(file, trusted.path() / "spare.qm");

        const std::string log = startUpLog(tree);
        if (test.reason.empty()) {
            EXPECT_EQ(log.find("localization file"), std::string::npos) << log;
            EXPECT_EQ(log.find("load translator file failed"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("localization file \"" + file.string()
                               + "\" is not loaded: " + test.reason + "\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("load translator file failed"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("finish"), std::string::npos) << log;
    }
}

TEST(HostTranslationFile, TheInstallerOptionPutsTheSourceTreesTranslationBack)
{
    // The program folder three levels below a folder that only its owner may change, with the
    // source tree's translation there.
    const TrustedFolder trusted;
    const fs::path base = fs::canonical(trusted.path());
    fs::create_directories(base / "a" / "b");
    const host::HostTree tree(base / "a" / "b");
    ::chmod(tree.folder().c_str(), 0755);
    const fs::path translations = base / "marrowby/orvalen_plugin/_qtlocalization";
    fs::create_directories(translations);
    copyShipped(translations / "localization.qm");
    const fs::path file = tree.folder() / "localization.qm";
    std::ofstream(file.string()) << "spoilt";

    const auto installed = host::runHeadless(tree.program().string(), {"--config", ""});
    ASSERT_EQ(installed.exitCode, 0) << installed.errors;
    EXPECT_NE(installed.errors.find("reset user localization file: \"" + file.string()
                                    + "\" from default localization file: "),
              std::string::npos)
        << installed.errors;
    EXPECT_EQ(bytesOf(file), bytesOf(shipped));

    const std::string log = startUpLog(tree);
    EXPECT_EQ(log.find("load translator file failed"), std::string::npos) << log;
}

} // namespace
