// What a browser meets when it starts the host: the start-up frames, in their order, and the
// start-up lines of the log, in theirs; fonts and XML libraries are made ready later, when
// a dialog or a request needs them, and change neither.
#include "host_tree.h"
#include "session/handshake.h"
#include "shared/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;

namespace {

// Goes through the shared from_json, so the tests compare fields of a message and don't depend on
// how the JSON text is laid out.
format::Message parse(const std::string &body)
{
    format::Message message;
    format::from_json(body, message);
    return message;
}

// The id "first" and the data "after the start" are repeated in the assertions of both tests, in
// the fourth frame and in the "got response" log line; change them together.
std::string echoRequest()
{
    format::Message message;
    message.id = "first";
    message.module = {"system", "1.0.0.0"};
    message.method.type = "echo";
    message.method.data = "after the start";
    return format::to_json(message);
}

} // namespace

TEST(StartupFrames, StyleHandshakeStyleThenTheFirstReply)
{
    const host::HostTree tree;
    // The input holds one framed request, so the expected output is three start-up frames and one
    // reply.
    const auto result = host::runHeadless(
        tree.program().string(), {"chrome-extension://x/"}, host::frame(echoRequest()));
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const auto frames = host::splitFrames(result.output);
    EXPECT_EQ(frames.rest, "");
    // Fatal on purpose: the checks below index messages 0 to 3.
    ASSERT_EQ(frames.bodies.size(), 4u) << result.errors;

    std::vector<format::Message> messages;
    for (const auto &body : frames.bodies) {
        messages.push_back(parse(body));
    }
    // The session's style message, then the transport's handshake and its own style message.
    for (const std::size_t style : {0u, 2u}) {
        EXPECT_EQ(messages[style].module.type, "system") << style;
        EXPECT_EQ(messages[style].method.type, "style") << style;
        EXPECT_FALSE(messages[style].method.result.empty()) << style;
    }
    EXPECT_EQ(messages[0].method.result, messages[2].method.result);
    EXPECT_EQ(messages[1].module.type, "system");
    EXPECT_EQ(messages[1].method.type, "handshake");
    EXPECT_EQ(messages[1].method.result, handshakeText);
    EXPECT_EQ(messages[1].meta.format.version, PLUGIN_VERSION);
    // The handshake answers no request, so its id stays empty, unlike the echo reply, which
    // carries "first".
    EXPECT_EQ(messages[1].id, "");
    EXPECT_EQ(messages[3].id, "first");
    EXPECT_EQ(messages[3].code, "0");
    EXPECT_EQ(messages[3].method.result, "after the start");
}

TEST(StartupFrames, TheStartUpLinesOfTheLogComeInTheirOrder)
{
    const host::HostTree tree;
    const auto result = host::runHeadless(
        tree.program().string(), {"chrome-extension://x/"}, host::frame(echoRequest()));
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const std::string &log = result.errors;
    // The newline in "start\n" keeps that entry from matching the "start core" line. The version
    // is spelled out here, so it has to follow the program's.
    const char *const lines[] = {
        "<info>: start core, category: orvalen.plugin, version: 1.3.12.0",
        "<info>: start\n",
        "<info>: load module: crypto, state: loaded",
        "<info>: load module: system, state: loaded",
        "<info>: crypto start",
        "<info>: crypto ready",
        "<info>: system start",
        "<info>: system ready",
        "<info>: session: set style",
        "<info>: session: message message handler start",
        "<warning>: nmh: got response: id: first, module: system, method: echo",
        "<warning>: nmh: stdin reading seems to failed",
        "<info>: finish",
    };
    // Each search begins one character past the start of the previous match: a line found at
    // offset 120 makes the next search begin at 121. Other log lines may come between, but a
    // listed line that appears only before its predecessor fails the test.
    std::size_t at = 0;
    for (const char *line : lines) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "\"" << line << "\" after offset " << at << " of\n"
                                            << log;
        at = found + 1;
    }
}
