/*
 * Runs the client program as a child process and judges it from outside, by its exit code,
 * standard output and standard error. In most tests the host is the pass-through program, which
 * sends frames back, so what the client prints can be compared with what it was given. System
 * programs that end at once stand in for failing hosts. Replies are expected on standard output,
 * one per line, and diagnostics and timings on standard error.
 */
#include "shared/message.h"
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using orvalen::plugin::testing::runProgram;

namespace {

const char *const client = NMH_CLIENT_PROGRAM;
const char *const passthrough = NMH_PASSTHROUGH_PROGRAM;
const std::string examples = NMH_EXAMPLES_DIR;

// A newline at the very end adds no empty last line, but a blank line in between counts, so the
// size checks below also notice stray blank lines in the output.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

} // namespace

TEST(ClientCommand, TheBundledRequestsAreMessagesAndGoThroughAPassThrough)
{
    const auto result = runProgram(client,
                                   {"--host",
                                    passthrough,
                                    "--passthrough",
                                    examples + "/handshake.json",
                                    examples + "/echo.json",
                                    examples + "/config.json"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto printed = lines(result.output);
    // An assertion, not an expectation: the tests that index into the lines would otherwise read
    // past the end of the vector.
    ASSERT_EQ(printed.size(), 3u) << result.output;
    for (const auto &line : printed) {
        // rfind with position 0 can match only at the start, so this is a test for a prefix. A
        // count of 1 means that the request went through as a single frame.
        EXPECT_EQ(line.rfind("{\"echoedFrames\":1,", 0), 0u) << line;
    }
}

TEST(ClientCommand, BenchmarkLoadsRoundTripAndAreTimed)
{
    const auto result = runProgram(client,
                                   {"--host",
                                    passthrough,
                                    "--passthrough",
                                    "--echo-bytes",
                                    "3000000",
                                    "--document-bytes",
                                    "2000000",
                                    "--time"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto printed = lines(result.output);
    // One line for each load, the echo first and the document second.
    ASSERT_EQ(printed.size(), 2u) << result.output;
    // Even 3000000 bytes of echo data count as one frame here; it is the document that travels in
    // chunks.
    EXPECT_EQ(printed[0].rfind("{\"echoedFrames\":1,", 0), 0u);
    // Head, tail, prefix, suffix and three content chunks.
    EXPECT_EQ(printed[1].rfind("{\"echoedFrames\":7,", 0), 0u) << printed[1];
    // The later searches start from this position, so the memory figure and the exit code must
    // belong to the timing record and not to some earlier message.
    const auto time = result.errors.find("nmh-client: time {\"host\":");
    ASSERT_NE(time, std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("\"peakRssKiB\":", time), std::string::npos);
    EXPECT_NE(result.errors.find("\"exitCode\":0}", time), std::string::npos);
}

TEST(ClientCommand, TheHostsExitCodeAndBadUsageAreReported)
{
    // A host that fails at once: its exit code is the client's.
    const auto broken = runProgram(client, {"--host", "/bin/false", "--no-startup"});
    EXPECT_EQ(broken.exitCode, 1) << broken.errors;

    // Bad options, hosts that cannot start and unreadable requests all end with code 2, so the
    // message is what tells them apart. Where both the host and the request file are missing, the
    // file is the one reported: requests are checked before the host is started. A directory and a
    // device do exist, and are refused for not being regular files.
    const struct
    {
        std::vector<std::string> arguments;
        const char *error;
    } cases[] = {
        {{"--echo-bytes"}, "--echo-bytes needs a value"},
        {{"--echo-bytes", "12x"}, "--echo-bytes needs a number"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--host", "/nonexistent/plugin"}, "cannot start /nonexistent/plugin"},
        {{"--host", "/nonexistent/plugin", "/nonexistent.json"}, "cannot read /nonexistent.json"},
        {{"--host", "/bin/true", "/"}, "cannot read /: not a regular file"},
        {{"--host", "/bin/true", "/dev/null"}, "cannot read /dev/null: not a regular file"},
        {{"--timeout"}, "--timeout needs a value"},
    };

    for (const auto &test : cases) {
        const auto result = runProgram(client, test.arguments);
        // The expected message labels a failure, as the exit code alone would not show which case
        // it was.
        EXPECT_EQ(result.exitCode, 2) << test.error;
        EXPECT_NE(result.errors.find(test.error), std::string::npos) << result.errors;
    }
}

TEST(ClientCommand, AHostThatEndsDuringStartUpGetsNoRequestsAndGivesItsCode)
{
    // /bin/true ends with code 0 and writes nothing, and without --no-startup the client waits for
    // start-up frames first. The client passes on the host's 0, so only the text on standard error
    // tells that the request was not answered.
    const auto result =
        runProgram(client, {"--host", "/bin/true", "--timeout", "10", examples + "/echo.json"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("output ended during its start-up frames"), std::string::npos);
}

TEST(ClientCommand, RepliesArePrintedAsOneMessagePerLine)
{
    // The pass-through sends the request back: the printed reply is the request's JSON.
    const auto result =
        runProgram(client, {"--host", passthrough, "--no-startup", examples + "/echo.json"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto printed = lines(result.output);
    ASSERT_EQ(printed.size(), 1u) << result.output;
    // Parsing the line shows that it is a complete message. The Cyrillic data must come back
    // unharmed from both the framing and the JSON.
    const auto message = format::from_json<format::Message>(printed[0]);
    EXPECT_EQ(message.id, "example-echo");
    EXPECT_EQ(message.method.data, "Привет, host: echo me back");
}

TEST(ClientCommand, RequestsFromStandardInputFollowTheFilesOnePerLine)
{
    // The raw literals join into one line of JSON without a newline inside, since on standard
    // input each line is a request of its own.
    const std::string first = R"({"id":"in-1","module":{"type":"system","version":"1.0.0.0"},)"
                              R"("method":{"type":"echo","data":"один","result":""}})";
    const std::string second = R"({"id":"in-2","module":{"type":"system","version":"1.0.0.0"},)"
                               R"("method":{"type":"echo","data":"два","result":""}})";
    // "-" takes its place in the order of the arguments, so the file's request comes first. The
    // blank line between the two requests is skipped: three replies come back, with no error.
    const auto result =
        runProgram(client,
                   {"--host", passthrough, "--no-startup", examples + "/echo.json", "-"},
                   first + "\n\n" + second + "\n");
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto printed = lines(result.output);
    ASSERT_EQ(printed.size(), 3u) << result.output;
    EXPECT_EQ(format::from_json<format::Message>(printed[0]).id, "example-echo");
    EXPECT_EQ(format::from_json<format::Message>(printed[1]).method.data, "один");
    EXPECT_EQ(format::from_json<format::Message>(printed[2]).id, "in-2");

    // A line that is not a message names its line; the host has had the lines before it.
    const auto broken =
        runProgram(client, {"--host", passthrough, "--no-startup", "-"}, first + "\n{\"id\": [\n");
    EXPECT_EQ(broken.exitCode, 2);
    EXPECT_NE(broken.errors.find("standard input, line 2"), std::string::npos) << broken.errors;
    // The first request was sent and answered before the second line was read as a message, so its
    // reply is printed although the run fails.
    EXPECT_EQ(lines(broken.output).size(), 1u) << broken.output;
}

TEST(ClientCommand, HelpShowsTheSynopsisWithExitCodeZero)
{
    // Both spellings work without a host, and the text goes to standard output because it was
    // asked for.
    for (const char *help : {"--help", "-h"}) {
        const auto result = runProgram(client, {help});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.output.rfind("Usage: nmh-client [options]", 0), 0u) << result.output;
        EXPECT_NE(result.output.find("--timeout SECONDS"), std::string::npos);
        EXPECT_NE(result.output.find("Exit codes:"), std::string::npos);
    }
}
