// Single-request mode through the real program: the request file is opened without waiting,
// must be a regular file, is read within the frame limit, and its path is the caller's.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "shared/message.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

// The frame limit of a request, and what more than it the host may hold meanwhile.
constexpr std::uint64_t kRequestLimit = 64u * 1024 * 1024;
constexpr long kMemoryMarginKiB = 100 * 1024;

std::string echoRequest(const std::string &data)
{
    format::Message message;
    message.id = "single";
    message.module = {"system", "1.0.0.0"};
    message.method.type = "echo";
    message.method.data = data;
    return format::to_json(message);
}

struct Answer
{
    client::ExitStatus status;
    std::vector<format::Message> replies; ///< the frames after the start-up style
    std::string errors;
};

class SingleRequest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tree = new host::HostTree;
        // The peak of a host that answers a small request is the measure of the others.
        const Answer small = ask(writeFile("small.json", echoRequest("small")).string());
        ASSERT_EQ(small.replies.size(), 1u) << small.errors;
        ASSERT_EQ(small.replies.front().method.result, "small");
        basePeakKiB = small.status.peakRssKiB;
    }

    /// Checks that the host's peak resident size stayed within the margin over a small one's:
    /// the high-water mark that the kernel reports once the host has ended (its VmHWM is gone
    /// by then).
    static void expectBoundedPeak(const Answer &answer)
    {
        EXPECT_LT(answer.status.peakRssKiB - basePeakKiB, kMemoryMarginKiB)
            << "peak " << answer.status.peakRssKiB << " KiB against " << basePeakKiB << " KiB";
    }

    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }

    /// Runs `plugin -r <path>` to its end with `options` for the rest.
    static Answer ask(client::HostProcess::Options options)
    {
        client::HostProcess process(std::move(options));
        Answer answer;
        for (;;) {
            const auto message = process.readMessage(host::hostDeadline);
            if (!message) {
                break;
            }
            answer.replies.push_back(*message);
        }
        answer.status = process.wait(host::hostDeadline);
        answer.errors = process.stderrText();
        if (!answer.replies.empty() && answer.replies.front().method.type == "style") {
            answer.replies.erase(answer.replies.begin());
        }
        return answer;
    }

    static Answer ask(const std::string &path)
    {
        return ask(host::headlessHost(tree->program().string(), {"-r", path}));
    }

    /// The one reply of an answer, checked to be an error reply that names `path` and `reason`.
    static void
    expectRefusal(const Answer &answer, const std::string &path, const std::string &reason)
    {
        EXPECT_FALSE(answer.status.timedOut) << path;
        EXPECT_EQ(answer.status.shellCode(), 0) << answer.errors;
        ASSERT_EQ(answer.replies.size(), 1u) << path << "\n" << answer.errors;
        const format::Message &reply = answer.replies.front();
        EXPECT_EQ(reply.code, "20001") << reply.error;
        EXPECT_NE(reply.error.find("\"" + path + "\""), std::string::npos) << reply.error;
        EXPECT_NE(reply.error.find(reason), std::string::npos) << reply.error;
    }

    static fs::path writeFile(const std::string &name, const std::string &bytes)
    {
        const fs::path file = tree->folder() / name;
        std::ofstream(file.string(), std::ios::binary) << bytes;
        return file;
    }

    static host::HostTree *tree;
    static long basePeakKiB;
};

host::HostTree *SingleRequest::tree = nullptr;
long SingleRequest::basePeakKiB = 0;

} // namespace

TEST_F(SingleRequest, WhatIsNoReadableRegularFileIsRefusedAtOnceWithItsReason)
{
    const fs::path fifo = tree->folder() / "nobody-writes";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = tree->folder() / "a-folder";
    fs::create_directory(folder);

    struct Case
    {
        std::string path;
        std::string reason;
    };

    const Case cases[] = {
        {fifo.string(), "not a regular file but a FIFO"},
        {"/dev/zero", "not a regular file but a character device"},
        {folder.string(), "Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Answer answer = ask(c.path);
        expectRefusal(answer, c.path, c.reason);
        expectBoundedPeak(answer);
    }

    // A missing file keeps its own error.
    const std::string missing = (tree->folder() / "missing.json").string();
    const Answer answer = ask(missing);
    ASSERT_EQ(answer.replies.size(), 1u) << answer.errors;
    EXPECT_EQ(answer.replies.front().code, "20009");
    EXPECT_NE(answer.replies.front().error.find(missing), std::string::npos);
}

TEST_F(SingleRequest, AFileLargerThanTheLimitIsCutOffWithinBoundedMemory)
{
    // A request of exactly the limit is read whole and answered; one byte more is refused.
    const std::string head = echoRequest("x");
    for (const std::uint64_t size : {kRequestLimit, kRequestLimit + 1}) {
        SCOPED_TRACE(size);
        const fs::path file = writeFile("limit.json", head + std::string(size - head.size(), ' '));
        const Answer answer = ask(file.string());
        ASSERT_EQ(answer.replies.size(), 1u) << answer.errors;
        if (size == kRequestLimit) {
            EXPECT_EQ(answer.replies.front().code, "0") << answer.replies.front().error;
            EXPECT_EQ(answer.replies.front().method.result, "x");
        } else {
            expectRefusal(answer, file.string(), "larger than the limit of 67108864 bytes");
        }
    }

    // A file with no end in sight: a terabyte of holes.
    const fs::path huge = tree->folder() / "huge.json";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 40), 0);
        ::close(fd);
    }
    const Answer answer = ask(huge.string());
    expectRefusal(answer, huge.string(), "larger than the limit");
    expectBoundedPeak(answer);
    fs::remove(huge);
}

TEST_F(SingleRequest, AFileThatGrowsWhileItIsReadIsCutOff)
{
    // The file keeps growing past the limit while the host reads it. Whether the host
    // overtakes the writer or not, it answers with an error and holds no more than the limit.
    const fs::path file = tree->folder() / "growing.json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string piece(1024 * 1024, '[');
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::thread writer([fd, &piece] {
        for (std::uint64_t written = piece.size(); written < 2 * kRequestLimit;
             written += piece.size()) {
            if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
                break;
            }
        }
    });
    const Answer answer = ask(file.string());
    writer.join();
    ::close(fd);
    EXPECT_FALSE(answer.status.timedOut);
    EXPECT_EQ(answer.status.shellCode(), 0) << answer.errors;
    ASSERT_EQ(answer.replies.size(), 1u) << answer.errors;
    EXPECT_NE(answer.replies.front().error, "");
    expectBoundedPeak(answer);
    fs::remove(file);
}

TEST_F(SingleRequest, AnotherUsersPrivateFileIsRefusedWithTheSystemsReason)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the host as uid 65534 needs root";
    }
    // The host runs as uid 65534 from a tree that it may enter, with folders of its own and
    // the build's libraries beside it (the checkout may lie where that user cannot enter);
    // the request file is root's, 0600.
    const host::HostTree shared(fs::path("/tmp"));
    const auto libraries = shared.copyLibraries();
    for (const fs::path &p : {shared.folder(), shared.folder() / "modules"}) {
        ::chmod(p.c_str(), 0755);
    }
    const fs::path own = fs::path("/tmp") / fs::unique_path("nobody-%%%%-%%%%");
    fs::create_directories(own / "data");
    fs::create_directories(own / "cache");
    for (const fs::path &p : {own, own / "data", own / "cache"}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        ::chmod(p.c_str(), 0700);
    }
    const fs::path secret = shared.folder() / "private.json";
    std::ofstream(secret.string()) << echoRequest("secret");
    ::chmod(secret.c_str(), 0600);

    client::HostProcess::Options options = host::headlessHost("/usr/bin/setpriv",
                                                              {"--reuid=65534",
                                                               "--regid=65534",
                                                               "--clear-groups",
                                                               shared.program().string(),
                                                               "-r",
                                                               secret.string()});
    options.environment = {{"HOME", own.string()},
                           {"XDG_DATA_HOME", (own / "data").string()},
                           {"XDG_CACHE_HOME", (own / "cache").string()},
                           libraries};
    const Answer answer = ask(options);
    expectRefusal(answer, secret.string(), "Permission denied");
    fs::remove_all(own);
}

TEST_F(SingleRequest, EachEndingSignalEndsTheHostWhileItIsAtWork)
{
    // A large echo whose reply nobody reads: the host is at work on it (reading, parsing,
    // answering, then waiting on the full pipe) when the signal comes. The tray's Exit ends
    // its own host with SIGTERM.
    const fs::path file = writeFile("large.json", echoRequest(std::string(40 * 1024 * 1024, 'a')));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        client::HostProcess process(
            host::headlessHost(tree->program().string(), {"-r", file.string()}));
        const auto started = std::chrono::steady_clock::now();
        while (process.stderrText().find("nmh: try processing request file") == std::string::npos
               && std::chrono::steady_clock::now() - started < host::hostDeadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(process.stderrText().find("nmh: try processing request file"), std::string::npos)
            << process.stderrText();
        process.signal(signal);
        const auto status = process.wait(host::hostDeadline);
        EXPECT_FALSE(status.timedOut) << process.stderrText();
        EXPECT_EQ(status.shellCode(), 0) << process.stderrText();
        EXPECT_NE(process.stderrText().find("terminate requested"), std::string::npos)
            << process.stderrText();
    }
}

TEST_F(SingleRequest, TheReadmeExampleRunsFromTheSourceFolder)
{
    // build/bin/plugin -r examples/requests/echo.json, from the source folder: the relative
    // path is the caller's, not the program folder's.
    const fs::path source = fs::path(EXAMPLES_DIR).parent_path();
    const fs::path built = fs::path(PLUGIN_BIN_DIR) / "plugin";
    const fs::path relative = fs::relative(built, source);
    const bool inside = !relative.empty() && *relative.begin() != "..";
    client::HostProcess::Options options = host::headlessHost(
        (inside ? relative : built).string(), {"-r", "examples/requests/echo.json"});
    options.workingDirectory = source.string();
    const Answer answer = ask(options);
    EXPECT_EQ(answer.status.shellCode(), 0) << answer.errors;
    ASSERT_EQ(answer.replies.size(), 1u) << answer.errors;
    EXPECT_EQ(answer.replies.front().code, "0") << answer.replies.front().error;
    EXPECT_EQ(answer.replies.front().id, "example-echo");
    EXPECT_EQ(answer.replies.front().method.result, "Привет, host: echo me back");
}

TEST_F(SingleRequest, ConfigOptionWithAFolderSaysItIsNotAFile)
{
    const fs::path folder = tree->folder() / "config-folder";
    fs::create_directory(folder);
    const auto result = host::runHeadless(tree->program().string(), {"-c", folder.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("is a directory, not a file"), std::string::npos) << result.errors;
}
