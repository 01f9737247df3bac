// The user configuration made from the shipped one through the real program, while the shipped
// file is cut short or being rewritten: a config.json.user that does not parse is never left.
#include "host_tree.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

std::string readFile(const fs::path &file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Whether the text is a JSON object with a "format" member, read by RapidJSON alone.
bool isConfiguration(const std::string &text)
{
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    return !document.HasParseError() && document.IsObject() && document.HasMember("format");
}

/// Writes `bytes` over `file` in place, as an installer that does not replace files does: the
/// file is cut to nothing, then filled in two writes.
void rewriteInPlace(const fs::path &file, const std::string &bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return;
    }
    const std::size_t half = bytes.size() / 2;
    [[maybe_unused]] ssize_t written = ::write(fd, bytes.data(), half);
    written = ::write(fd, bytes.data() + half, bytes.size() - half);
    ::close(fd);
}

} // namespace

// A shipped file cut short when the first host starts: the host ends with the parse error and
// makes no user file; once the shipped file is whole, the next host makes it from it.
TEST(ConfigCreation, AShippedFileCutShortMakesNoUserFile)
{
    const host::HostTree tree;
    const fs::path shipped = tree.folder() / "config.json";
    const fs::path user = tree.folder() / "config.json.user";
    const std::string whole = readFile(shipped);
    ASSERT_TRUE(isConfiguration(whole));
    {
        std::ofstream out(shipped.string(), std::ios::binary | std::ios::trunc);
        out << whole.substr(0, whole.size() / 2);
    }
    const auto cut = host::runHeadless(tree.program().string(), {"chrome-extension://x/"});
    EXPECT_EQ(cut.exitCode, 1) << cut.errors;
    EXPECT_FALSE(fs::exists(user)) << readFile(user);
    EXPECT_NE(cut.errors.find("does not read as a configuration"), std::string::npos) << cut.errors;

    {
        std::ofstream out(shipped.string(), std::ios::binary | std::ios::trunc);
        out << whole;
    }
    const auto made = host::runHeadless(tree.program().string(), {"chrome-extension://x/"});
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_EQ(readFile(user).empty(), false);
    EXPECT_TRUE(isConfiguration(readFile(user))) << readFile(user);
}

// Hosts that make the user file one after another while the shipped file is rewritten in
// place all the time: each leaves a user file that parses, or none.
TEST(ConfigCreation, AShippedFileRewrittenMeanwhileNeverLeavesAUserFileThatDoesNotParse)
{
    const host::HostTree tree;
    const fs::path shipped = tree.folder() / "config.json";
    const fs::path user = tree.folder() / "config.json.user";
    const std::string whole = readFile(shipped);
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        while (!stop) {
            rewriteInPlace(shipped, whole);
        }
    });
    int made = 0;
    int refused = 0;
    for (int run = 0; run < 20; ++run) {
        boost::system::error_code ignored;
        fs::remove(user, ignored);
        const auto result = host::runHeadless(tree.program().string(), {"chrome-extension://x/"});
        if (fs::exists(user)) {
            ++made;
            EXPECT_TRUE(isConfiguration(readFile(user))) << "run " << run << ": " << readFile(user);
        } else {
            ++refused;
        }
        // Whatever the host read, it ended on its own.
        EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.errors;
    }
    stop = true;
    installer.join();
    std::printf("config.json.user made by %d hosts, not made by %d\n", made, refused);
}
