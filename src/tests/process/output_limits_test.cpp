// What the real program writes stays within bounds whatever the request or the user's style
// holds: log lines cannot be forged or grow without end, and no frame passes the browser's
// limit of 1 MiB.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "shared/base64.h"
#include "shared/file_info.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"
#include "shared/message.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

/// The browser closes the port on a longer message from the host.
constexpr std::size_t kBrowserFrameLimit = 1048576;
/// The host rotates its log files at this size.
constexpr std::uintmax_t kRotationSize = 0xA00000;

const std::string kForgedLine = "[2026-Dec-16 21:00:00.000000] {0x00007fe19ee273c0}: ui: the "
                                "secret prompt in window 1 accepted the entry";

std::string readFile(const fs::path &file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A started host of `tree` (its data folder is the tree's folder).
std::unique_ptr<client::HostProcess> startHost(const host::HostTree &tree,
                                               std::vector<std::string> *startUpFrames = nullptr)
{
    auto process = std::make_unique<client::HostProcess>(
        host::headlessHost(tree.program().string(), {"chrome-extension://x/"}));
    for (const char *method : {"style", "handshake", "style"}) {
        const auto body = process->readFrame(60s);
        EXPECT_TRUE(body) << process->stderrText();
        if (!body) {
            break;
        }
        format::Message message;
        format::from_json(*body, message);
        EXPECT_EQ(message.method.type, method);
        if (startUpFrames) {
            startUpFrames->push_back(*body);
        }
    }
    return process;
}

format::Message converse(client::HostProcess &process, const std::vector<format::Message> &messages)
{
    process.sendAll(messages, 60s);
    const auto reply = process.readReply(120s);
    EXPECT_TRUE(reply) << process.stderrText().substr(0, 4096);
    return reply ? reply->message : format::Message{};
}

void expectEchoAnswered(client::HostProcess &process)
{
    const auto reply = converse(process, {client::makeRequest("system", "echo", "next", "on")});
    EXPECT_EQ(reply.id, "next");
    EXPECT_EQ(reply.method.result, "on");
}

/// Lines of `text` that begin with `start`.
std::vector<std::string> linesStartingWith(const std::string &text, const std::string &start)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) {
            found.push_back(line.substr(0, 200));
        }
    }
    return found;
}

} // namespace

TEST(OutputLimits, RequestFieldsInTheLogCannotForgeLinesOrFillTheDisk)
{
    const host::HostTree tree;
    const auto process = startHost(tree);
    const std::string forged = "ok\n" + kForgedLine;

    // Through the id, the module, the method and a chunk's id.
    auto byId = client::makeRequest("system", "echo", forged, "id");
    EXPECT_EQ(converse(*process, {byId}).id, forged);
    auto byModule = client::makeRequest(forged, "echo", "module", "x");
    EXPECT_EQ(converse(*process, {byModule}).code, "20005");
    auto byMethod = client::makeRequest("system", forged, "method", "x");
    EXPECT_EQ(converse(*process, {byMethod}).code, "20005");
    // A chunk id with a colon names no catalog: refused, and the refusal is logged too.
    std::vector<format::Message> chunks;
    for (const char *number : {"1", "2"}) {
        auto chunk = client::makeRequest("system", "echo", forged + " chunk", number);
        chunk.meta.chunk = number;
        chunk.meta.chunks = "2";
        chunks.push_back(chunk);
    }
    const auto refused = converse(*process, chunks);
    EXPECT_EQ(refused.id, forged + " chunk");
    EXPECT_EQ(refused.code, "20024");

    // Echoes with an id of 20 MiB are answered, and their log lines stay short.
    const std::string hugeId(20u * 1024 * 1024, 'i');
    for (int i = 0; i < 3; ++i) {
        const auto reply = converse(*process, {client::makeRequest("system", "echo", hugeId, "x")});
        EXPECT_NE(reply.code, "") << i;
    }
    // Debug mode still logs the contents, each line within the same bound.
    for (int i = 0; i < 4; ++i) {
        auto debug = client::makeRequest("system", "echo", "debug", std::string(1u << 20, 'd'));
        debug.mode = "debug";
        EXPECT_EQ(converse(*process, {debug}).method.result.size(), 1u << 20) << i;
    }
    expectEchoAnswered(*process);
    process->closeInput();
    EXPECT_EQ(process->wait(60s).code, 0);

    const std::string console = process->stderrText();
    EXPECT_NE(console.find("ok\\n" + kForgedLine), std::string::npos);
    EXPECT_LT(console.size(), 4u * 1024 * 1024);
    std::string logged;
    std::size_t files = 0;
    for (const auto &entry : fs::directory_iterator(tree.folder() / "logs")) {
        ++files;
        EXPECT_LE(fs::file_size(entry.path()), 2 * kRotationSize) << entry.path();
        logged += readFile(entry.path());
    }
    EXPECT_GE(files, 1u);
    EXPECT_NE(logged.find("ok\\n" + kForgedLine), std::string::npos);
    std::size_t debugLines = 0;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("}: nmh: receive: ") != std::string::npos) {
            ++debugLines;
            EXPECT_LT(line.size(), 70000u);
            EXPECT_NE(line.find(" bytes)"), std::string::npos);
        }
    }
    EXPECT_EQ(debugLines, 4u);
    for (const std::string &text : {console, logged}) {
        EXPECT_EQ(linesStartingWith(text, kForgedLine), std::vector<std::string>{});
        EXPECT_EQ(linesStartingWith(text, "ui: "), std::vector<std::string>{});
    }
}

// A user style too large for one frame gives way to the shipped style, said in the log.
TEST(OutputLimits, AStyleTooLargeForOneFrameGivesWayToTheShippedOne)
{
    const host::HostTree tree;
    const std::string shipped = readFile(tree.folder() / "style.css");
    // The same first line as the shipped style, so that it is kept as the user's style.
    std::string style = shipped.substr(0, shipped.find('\n') + 1);
    style += "QWidget { background-image: url(data:image/png;base64,";
    while (style.size() < 1100000) {
        style += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
    }
    style += "); }\n";
    std::ofstream(tree.folder().string() + "/style.css.user", std::ios::binary) << style;

    std::vector<std::string> frames;
    const auto process = startHost(tree, &frames);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto &body : frames) {
        EXPECT_LE(body.size() + 4, kBrowserFrameLimit);
    }
    for (const std::size_t i : {0u, 2u}) {
        format::Message message;
        format::from_json(frames[i], message);
        FileInfo result;
        json::from_json(message.method.result, result);
        EXPECT_EQ(base64::decode(result.content), shipped) << i;
    }
    expectEchoAnswered(*process);
    process->closeInput();
    EXPECT_EQ(process->wait(60s).code, 0);
    EXPECT_NE(process->stderrText().find("does not fit into one frame"), std::string::npos)
        << process->stderrText();
    // The user's file is left as it is.
    EXPECT_EQ(readFile(tree.folder() / "style.css.user"), style);
}
