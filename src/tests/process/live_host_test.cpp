// The host as the browser meets it: a process kept running while requests come one at a
// time, driven through the project's client.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "shared/message.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace host = orvalen::plugin::testing;

namespace {

// Each test starts a real host process, acts on it through its pipes or with a signal, then checks
// how it ended and what it left on stderr. Three tests launch it from one HostTree that is built
// once for the suite, while the crash test builds its own. The start-up frames must be read before
// anything else, so that the next read yields the reply to the test's own request.
class LiveHost : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { tree = new host::HostTree; }

    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }

    /// A started host whose three start-up frames have been read.
    static std::unique_ptr<client::HostProcess> start()
    {
        auto process = std::make_unique<client::HostProcess>(
            host::headlessHost(tree->program().string(), {"chrome-extension://x/"}));
        // The order is part of the check: a style frame comes both before and after the handshake.
        // EXPECT is used because ASSERT cannot return from a function with a result, so the
        // process is handed back even after a failure.
        for (const char *method : {"style", "handshake", "style"}) {
            const auto message = process->readMessage(30s);
            EXPECT_TRUE(message) << process->stderrText();
            if (message) {
                EXPECT_EQ(message->method.type, method);
            }
        }
        return process;
    }

    static host::HostTree *tree;
};

host::HostTree *LiveHost::tree = nullptr;

} // namespace

TEST_F(LiveHost, SigtermEndsAHostThatWaitsForInput)
{
    const auto process = start();
    // The answered echo shows that the host is past start-up and serving requests. Its input stays
    // open afterwards, so only the signal can end it.
    process->send(client::makeRequest("system", "echo", "before", "still here"));
    const auto reply = process->readReply(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message.method.result, "still here");

    process->signal(SIGTERM);
    const auto status = process->wait(10s);
    EXPECT_FALSE(status.timedOut);
    // A process killed by an unhandled SIGTERM would not count as exited; this asks for an orderly
    // end with code 0.
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(process->readRemaining(5s), "");
    const std::string errors = process->stderrText();
    EXPECT_NE(errors.find("nmh: do main loop interruption"), std::string::npos) << errors;
    EXPECT_NE(errors.find("<info>: finish"), std::string::npos);
}

TEST_F(LiveHost, AChunkedRequestOfFiftyMebibytesWithOneDocumentIsJoinedAndAnswered)
{
    const auto process = start();
    client::DocumentRequest::Settings settings;
    settings.request = client::makeRequest("system", "echo", "document-request");
    settings.documentBytes = 50u * 1024 * 1024;
    settings.withDigest = true;
    const client::DocumentRequest document(settings);
    // More than 60 chunks for 52,428,800 bytes means under 873,814 document bytes per chunk on
    // average, so joining is really exercised.
    ASSERT_GT(document.count(), 60u);
    // Chunk numbers start at 1 and include count(). One reply is read, after the last chunk.
    for (std::size_t n = 1; n <= document.count(); ++n) {
        process->send(document.chunk(n), 30s);
    }
    const auto reply = process->readReply(60s);
    ASSERT_TRUE(reply) << process->stderrText();
    EXPECT_EQ(reply->message.id, "document-request");
    EXPECT_EQ(reply->message.code, "0") << reply->message.error;

    // The echoed data names the document's content file instead of carrying its bytes.
    rapidjson::Document data;
    data.Parse(reply->message.method.result.c_str());
    // Must stop here on a parse failure, since the lookups below need an object.
    ASSERT_TRUE(data.IsObject()) << reply->message.method.result.substr(0, 200);
    const auto &record = data["files"][0];
    EXPECT_STREQ(record["name"].GetString(), "document.bin");
    EXPECT_STRNE(record["path"].GetString(), "");
    EXPECT_LT(reply->message.method.result.size(), 4096u);

    process->closeInput();
    const auto status = process->wait(30s);
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(process->stderrText().find("equal"), std::string::npos);
}

TEST_F(LiveHost, AReaderThatHasGoneEndsTheHost)
{
    const auto process = start();
    process->closeOutput();
    // The reply cannot be written: the host ends instead of being killed by SIGPIPE.
    process->send(client::makeRequest("system", "echo", "lost", std::string(100000, 'x')));
    // Input is still open, so the host cannot be ending because of end of input.
    const auto status = process->wait(10s);
    EXPECT_FALSE(status.timedOut);
    EXPECT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(process->stderrText().find("nmh: receive message failed, reason: "),
              std::string::npos)
        << process->stderrText();
}

TEST_F(LiveHost, ASegvSentByAnotherProcessIsReportedAsSentWithoutAFaultAddress)
{
    // A tree of its own: its dump folder then holds this crash's files alone.
    const host::HostTree own;
    // start() would launch from the shared tree, so the three start-up frames are read here.
    client::HostProcess process(
        host::headlessHost(own.program().string(), {"chrome-extension://x/"}));
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(process.readMessage(30s)) << process.stderrText();
    }
    process.signal(SIGSEGV);
    const auto status = process.wait(60s);
    EXPECT_FALSE(status.timedOut);
    // After reporting, the host must still die of the signal, not exit with a code.
    EXPECT_EQ(status.signal, SIGSEGV) << process.stderrText();

    std::string report;
    for (const auto &entry : boost::filesystem::directory_iterator(own.folder() / "dumps")) {
        if (entry.path().extension() == ".err") {
            std::ifstream in(entry.path().string(), std::ios::binary);
            report += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    // The line breaks on both sides pin the whole number: PID 123 cannot match 1234.
    EXPECT_NE(report.find("\r\nSENT BY PID   : " + std::to_string(::getpid()) + "\r\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("EXCEPTION CODE: 0x0000000B SIGSEGV (segmentation fault)\r\n"),
              std::string::npos)
        << report;
    // A signal sent with kill carries the sender's PID, not the address of a bad access.
    EXPECT_EQ(report.find("FAULT ADDRESS"), std::string::npos) << report;
    EXPECT_EQ(report.find("ACCESS_VIOLATION"), std::string::npos) << report;
}
