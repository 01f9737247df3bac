// The installer option's sources through the real program: the token libraries and the
// translation of the source tree beside the program folder are copied only when nobody but
// root or the user could have placed them, and a refused library is never loaded later.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "testing/child_process.h"
#include "testing/trusted_folder.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(HostConfigSources, OnlyLibrariesNobodyElseControlsAreCopiedAndLoaded)
{
    struct Case
    {
        const char *what;
        bool needsRoot;
        /// Changes the source folders after the files were placed.
        std::function<void(const fs::path &vendor, const fs::path &translations)> spoil;
        /// What the host says of the library's folder; empty when it copies.
        std::string refusal;
    };

    const Case cases[] = {
        {"folders of another user",
         true,
         [](const fs::path &vendor, const fs::path &translations) {
             ASSERT_EQ(::chown(vendor.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(translations.c_str(), 65534, 65534), 0);
         },
         " not owned by root"},
        {"folders everyone may write",
         false,
         [](const fs::path &vendor, const fs::path &translations) {
             fs::permissions(vendor, fs::perms(0777));
             fs::permissions(translations, fs::perms(0777));
         },
         " writable by group or others"},
        {"folders of root's of mode 0755", false, [](const fs::path &, const fs::path &) {}, ""},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        if (test.needsRoot && ::geteuid() != 0) {
            continue;
        }
        // The program folder three levels below a folder that only its owner may change, so
        // that the source tree the option copies from lies in it.
        const TrustedFolder trusted;
        const fs::path base = fs::canonical(trusted.path());
        fs::create_directories(base / "a" / "b");
        const host::HostTree tree(base / "a" / "b");
        const fs::path vendor =
            base / "marrowby/orvalen_plugin/modules/tokens/rutoken/resource/linux/x86_64";
        const fs::path translations = base / "marrowby/orvalen_plugin/_qtlocalization";
        fs::create_directories(vendor);
        fs::create_directories(translations);
        fs::copy_file(PLANTED_LIBRARY, vendor / "librtpkcs11ecp.so");
        fs::permissions(vendor / "librtpkcs11ecp.so", fs::perms(0755));
        std::ofstream((translations / "localization.qm").string()) << "not a translation";
        test.spoil(vendor, translations);

        const auto installed = host::runHeadless(tree.program().string(), {"--config", ""});
        ASSERT_EQ(installed.exitCode, 0) << installed.errors;
        const bool copies = test.refusal.empty();
        EXPECT_EQ(fs::exists(tree.folder() / "librtpkcs11ecp.so"), copies);
        EXPECT_EQ(fs::exists(tree.folder() / "localization.qm"), copies);
        if (copies) {
            EXPECT_NE(installed.errors.find("copy token libs to: "), std::string::npos)
                << installed.errors;
        } else {
            EXPECT_EQ(occurrences(installed.errors,
                                  "/rutoken/resource/linux/x86_64\" is not copied: folder "
                                      + vendor.string() + test.refusal + "\n"),
                      1U)
                << installed.errors;
            EXPECT_EQ(occurrences(installed.errors,
                                  "/localization.qm\" is not copied: folder "
                                      + translations.string() + test.refusal + "\n"),
                      1U)
                << installed.errors;
        }

        // The next host's token modules load what lies in the program folder, and nothing else.
        const fs::path mark = base / "loaded";
        ::setenv("ORVALEN_PLANTED_MARK", mark.c_str(), 1);
        {
            using namespace std::chrono_literals;
            client::HostProcess process(
                host::headlessHost(tree.program().string(), {"chrome-extension://x/"}));
            for (int frame = 0; frame < 3; ++frame) {
                ASSERT_TRUE(process.readMessage(60s)) << process.stderrText();
            }
            process.send(client::makeRequest("crypto", "providers", "providers", ""));
            const auto reply = process.readReply(120s);
            ASSERT_TRUE(reply) << process.stderrText();
            EXPECT_EQ(reply->message.code, "0") << reply->message.error;
        }
        ::unsetenv("ORVALEN_PLANTED_MARK");
        EXPECT_EQ(fs::exists(mark), copies);
    }
}

} // namespace
