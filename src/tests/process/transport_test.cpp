// The transport and the System module through the real program, fed a whole conversation
// on standard input at once.
#include "frame_check.h"
#include "host_tree.h"
#include "nmh_client/reply_assembler.h"
#include "shared/message.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

// Makes only the JSON body. The four-byte length prefix comes from host::frame, or from
// lengthPrefix where a test sets the length itself. The chunk fields and the mode stay at their
// defaults, so a test that needs them parses this text, sets them and writes it out again.
std::string request(const std::string &id,
                    const std::string &method,
                    const std::string &data = {},
                    const std::string &module = "system")
{
    format::Message message;
    message.id = id;
    message.module = {module, "1.0.0.0"};
    message.method.type = method;
    message.method.data = data;
    return format::to_json(message);
}

// Reads the host's replies, and also turns a body made by request() back into a message, so that a
// test can change a field request() has no parameter for or get back the data it sent.
format::Message parse(const std::string &body)
{
    format::Message message;
    format::from_json(body, message);
    return message;
}

// The host tree is shared by the whole suite, while each call of converse starts a host process of
// its own. Tests therefore share files in the tree's folder but no state of a running host, which
// is why those that write a request file use different names.
class Transport : public ::testing::Test
{
protected:
    // Runs once per suite, not once per test. TransportFrameLengths inherits it and is a suite of
    // its own, so it gets a second tree after the first one has been deleted.
    static void SetUpTestSuite() { tree = new host::HostTree; }

    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }

    /// Runs a normal start with `input`; the start-up frames are checked and dropped.
    static std::vector<format::Message> converse(const std::string &input,
                                                 host::ChildResult *outcome = nullptr)
    {
        const auto result =
            host::runHeadless(tree->program().string(), {"chrome-extension://x/"}, input);
        // Exit code 0 is expected of every conversation, also of those whose input is malformed or
        // cut short, so each caller checks a clean end without saying so.
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        const auto frames = host::splitFrames(result.output);
        // Whatever does not make up a whole frame ends up in the rest; a stray print to standard
        // output would break the framing for the browser and shows here.
        EXPECT_EQ(frames.rest, "") << "stray bytes on standard output";
        std::vector<format::Message> messages;
        for (const auto &body : frames.bodies) {
            messages.push_back(parse(body));
        }
        EXPECT_GE(messages.size(), 3u);
        // EXPECT_GE lets the function go on after a failure, so this guard keeps the indexing and
        // the erase within the vector when the host sent fewer than three frames.
        if (messages.size() >= 3) {
            EXPECT_EQ(messages[0].method.type, "style");
            EXPECT_EQ(messages[1].method.type, "handshake");
            EXPECT_EQ(messages[2].method.type, "style");
            // From here on index 0 is the first answer. The raw output in the outcome still holds
            // the start-up frames, so answer i is body i + 3 there.
            messages.erase(messages.begin(), messages.begin() + 3);
        }
        if (outcome) {
            *outcome = result;
        }
        return messages;
    }

    static host::HostTree *tree;
};

host::HostTree *Transport::tree = nullptr;

} // namespace

TEST_F(Transport, StartUpFramesThenAnEchoIsAnswered)
{
    host::ChildResult result;
    const auto replies = converse(host::frame(request("e1", "echo", "hello")), &result);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, "e1");
    EXPECT_EQ(replies[0].code, "0");
    EXPECT_EQ(replies[0].method.result, "hello");

    const auto frames = host::splitFrames(result.output);
    // converse has dropped the handshake from the replies, so it is taken from the raw output,
    // where it is the second frame. Its id is empty because no request asked for it.
    const auto handshake = parse(frames.bodies[1]);
    EXPECT_EQ(handshake.method.result, "7Qe2Lx9vKp4Rz8Wm");
    EXPECT_EQ(handshake.meta.format.version, "1.3.12.0");
    EXPECT_EQ(handshake.id, "");
}

TEST_F(Transport, AMalformedFrameIsLoggedAndTheNextAnswered)
{
    host::ChildResult result;
    // The first body is not JSON and the second is JSON but not an object. Both carry a correct
    // length, so the host still knows where the next frame starts and can answer the echo.
    const auto replies = converse(host::frame("{\"id\": broken") + host::frame("[1,2,3]")
                                      + host::frame(request("e2", "echo", "after")),
                                  &result);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].method.result, "after");
    EXPECT_NE(result.errors.find("nmh: receive message failed, reason: "), std::string::npos);
}

TEST_F(Transport, ShortLengthsAndBadFramesEndTheConnectionCleanly)
{
    // Follows most of the bad lengths below. An answer to it would mean that the host read on
    // after a length it has to stop at.
    const std::string echo = host::frame(request("late", "echo", "never answered"));
    // The prefix has its least significant byte first: 01 00 00 05 is 0x05000001, or 83886081,
    // above the limit of 67108864. The explicit count of 4 is needed because the literal holds
    // zero bytes, at which the string would otherwise end.
    const std::string tooLong = std::string("\x01\x00\x00\x05", 4) + "some bytes";
    // The last four cases end by running out of input: 00 00 00 04 is exactly 67108864, which is
    // still allowed, but only 10 bytes follow; the cut length has 2 of its 4 bytes; the cut body
    // announces 64 bytes and brings 6; the last sends nothing at all.
    const std::map<std::string, std::string> endings = {
        {"length 2", host::frame("{}") + echo},
        {"length 0", std::string(4, '\0') + echo},
        {"length 1", host::frame("x") + echo},
        {"over-long length", tooLong + echo},
        {"4 GiB length", std::string(4, '\xFF') + echo},
        {"64 MiB length, 10 bytes", std::string("\x00\x00\x00\x04", 4) + "0123456789"},
        {"cut length", std::string("\x10\x00", 2)},
        {"cut body", std::string("\x40\x00\x00\x00", 4) + "{\"id\":"},
        {"end of input", ""},
    };
    for (const auto &[name, input] : endings) {
        host::ChildResult result;
        EXPECT_TRUE(converse(input, &result).empty()) << name;
        EXPECT_NE(result.errors.find("<info>: finish"), std::string::npos) << name;
    }
}

TEST_F(Transport, ALargeEchoComesBackWholeInFramesOfAtMostOneMebibyte)
{
    // Multi-byte text, so that a cut inside a character would show.
    std::string data;
    // The piece is 15 bytes long (seven letters of two bytes and a hyphen), so the text ends less
    // than 15 bytes above 9437184. That is many frames' worth, yet below the 10485760 at which an
    // echo is refused.
    while (data.size() < 9u * 1024 * 1024) {
        data += "подпись-";
    }
    host::ChildResult result;
    const auto replies = converse(host::frame(request("big", "echo", data)), &result);
    // A body holds at most 1048575 bytes, and nine of them hold 9437175, less than the text. At
    // least ten frames are needed, so more than eight is a loose lower bound.
    ASSERT_GT(replies.size(), 8u);

    std::string joined;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].id, "big");
        // Chunks are numbered from 1, and each one carries the total, both as decimal text. The
        // loop also proves that they arrive in order.
        EXPECT_EQ(replies[i].meta.chunk, std::to_string(i + 1));
        EXPECT_EQ(replies[i].meta.chunks, std::to_string(replies.size()));
        EXPECT_TRUE(client::isValidUtf8(replies[i].method.result)) << i;
        joined += replies[i].method.result;
    }
    EXPECT_EQ(joined, data);
    for (const auto &body : host::splitFrames(result.output).bodies) {
        // The limit is 1048575, one byte below 1 MiB, and it holds for the whole JSON body with
        // its id, chunk fields and escapes, not just for the piece of text inside.
        EXPECT_LE(body.size(), 0xFFFFFu);
        EXPECT_TRUE(client::isValidUtf8(body));
    }
}

// The frames of a large echo whose text needs every kind of escape are byte for byte those the
// host has always written; so are the start-up frames.
TEST_F(Transport, ALargeEchoIsWrittenAsEver)
{
    // The zero byte is built with a count because a "\0" literal would give an empty string. The
    // characters outside ASCII take two, three and four bytes in UTF-8.
    const std::string pieces[] = {
        "подпись ", "ASCII text ", "\"", "\\", "\n", "\t", std::string(1, '\0'), "\x1f", "€", "😀"};
    std::string data;
    for (std::size_t i = 0; data.size() < 9u * 1024 * 1024; ++i) {
        // Mixes plain text with the eight special pieces in a fixed pattern, the same on every
        // run. For i = 0 the sum is 0, so piece 2, the quote, is taken; i = 1 gives 7, remainder
        // 3, so piece 1; i = 5 gives 35 + 1 = 36, remainder 0, so piece 2 + 5 = 7. Every 24 steps
        // use each special piece once.
        data += pieces[(i * 7 + i / 3) % 4 == 0 ? 2 + i % 8 : i % 2];
    }
    host::ChildResult result;
    const auto replies = converse(host::frame(request("big", "echo", data)), &result);
    ASSERT_GT(replies.size(), 8u);
    std::string joined;
    for (const auto &reply : replies) {
        joined += reply.method.result;
    }
    EXPECT_EQ(joined, data);

    const auto bodies = host::splitFrames(result.output).bodies;
    ASSERT_EQ(bodies.size(), replies.size() + 3);
    // The start-up frames are separate messages, so each is checked as a list of one. The echo's
    // frames are chunks of one reply and have to be checked together.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(host::replyFramesFault({bodies[i]}), "") << "start-up frame " << i + 1;
    }
    EXPECT_EQ(host::replyFramesFault({bodies.begin() + 3, bodies.end()}), "");
}

// A \u escape of one half of a surrogate pair, at the outer level of a request or inside its
// data, is read as the replacement character U+FFFD: every request is answered, every byte the
// host writes decodes as UTF-8, and the request after them is answered too.
TEST_F(Transport, UnpairedSurrogatesAreReadAsReplacementCharacters)
{
    const auto echo = [](const std::string &id, const std::string &data) {
        return host::frame(R"({"id":")" + id
                           + R"(","module":{"type":"system","version":"1.0.0.0"},)"
                           + R"("method":{"type":"echo","data":")" + data + R"("}})");
    };
    const std::string container =
        R"({"id":"container","module":{"type":"crypto","version":"1.0.0.0"},)"
        R"("method":{"type":"addCertificate","data":"{\"container\":\"\\ud800\",)"
        R"(\"certificate\":{\"content\":\"AA==\",\"contentEncoding\":\"base64\"}}"}})";
    host::ChildResult result;
    // The mixed text holds a proper pair, then two high halves, then a low half before a high one.
    // Only the first is a character; each of the other four halves becomes a replacement of its
    // own.
    const auto replies =
        converse(echo("low", R"(\udc00x)") + echo("high", R"(\ud800)")
                     + echo("mixed", R"(\ud83d\ude00 \ud800\ud800 \udc00\ud83d)")
                     + host::frame(container) + host::frame(request("next", "echo", "answered")),
                 &result);
    for (const auto &body : host::splitFrames(result.output).bodies) {
        EXPECT_TRUE(host::decodesAsUtf8(body)) << body;
    }
    ASSERT_EQ(replies.size(), 5u) << result.errors;
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(replies[0].id, "low");
    EXPECT_EQ(replies[0].method.result, replacement + "x");
    EXPECT_EQ(replies[1].id, "high");
    EXPECT_EQ(replies[1].method.result, replacement);
    EXPECT_EQ(replies[2].id, "mixed");
    EXPECT_EQ(replies[2].method.result,
              "\xF0\x9F\x98\x80 " + replacement + replacement + " " + replacement + replacement);
    // Only the id is checked: the request must get an answer in its turn, whatever that answer
    // says about the certificate.
    EXPECT_EQ(replies[3].id, "container");
    EXPECT_EQ(replies[4].id, "next");
    EXPECT_EQ(replies[4].method.result, "answered");
}

TEST_F(Transport, AnEchoBeyondTheReplyLimitAnswers20023WithTheResultCleared)
{
    // The text alone is 10485760 bytes, so the reply exceeds the limit once its other fields are
    // added. The request is far below the 64 MiB frame limit, so it is read in full and only its
    // reply is replaced by the error.
    const std::string data(10485760, 'x');
    const auto replies = converse(host::frame(request("huge", "echo", data)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, "20023");
    EXPECT_EQ(replies[0].method.result, "");
}

TEST_F(Transport, SystemMethods)
{
    // Ten requests give eight replies: close is not answered, and it ends the conversation before
    // the echo behind it is reached.
    const std::string input =
        host::frame(request("1", "handshake")) + host::frame(request("2", "lastError"))
        + host::frame(request("3", "lastError")) + host::frame(request("4", "config"))
        + host::frame(request("5", "ipConfig")) + host::frame(request("6", "cache", "1"))
        + host::frame(request("7", "cache", "")) + host::frame(request("8", "setProfile", "{}"))
        + host::frame(request("9", "close")) + host::frame(request("10", "echo", "after close"));
    host::ChildResult result;
    const auto replies = converse(input, &result);
    ASSERT_EQ(replies.size(), 8u) << result.errors;
    std::map<std::string, format::Message> byId;
    for (const auto &reply : replies) {
        byId[reply.id] = reply;
    }
    EXPECT_EQ(byId["1"].method.result, "7Qe2Lx9vKp4Rz8Wm");
    EXPECT_EQ(byId["2"].code, "0");
    // Two requests in a row give the same text, so asking for the last error does not change it.
    EXPECT_EQ(byId["2"].method.result, byId["3"].method.result);

    rapidjson::Document config;
    config.Parse(byId["4"].method.result.c_str());
    ASSERT_TRUE(config.IsArray()) << byId["4"].method.result;
    // Must stop the test on failure, as the first element is read next. Only core has a fixed
    // place; the other modules are looked up by type.
    ASSERT_GE(config.Size(), 3u);
    EXPECT_STREQ(config[0]["type"].GetString(), "core");
    std::vector<std::string> types;
    for (const auto &module : config.GetArray()) {
        types.emplace_back(module["type"].GetString());
    }
    EXPECT_NE(std::find(types.begin(), types.end(), "nmh"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "system"), types.end());

    rapidjson::Document interfaces;
    interfaces.Parse(byId["5"].method.result.c_str());
    ASSERT_TRUE(interfaces.IsArray()) << byId["5"].method.result;
    // A std::function, because a lambda has no name by which to call itself. It goes down through
    // objects and arrays and fails on a number, a boolean or a null at any depth; an empty array
    // passes.
    const std::function<void(const rapidjson::Value &)> allStrings =
        [&](const rapidjson::Value &v) {
            if (v.IsObject()) {
                for (const auto &member : v.GetObject()) {
                    allStrings(member.value);
                }
            } else if (v.IsArray()) {
                for (const auto &item : v.GetArray()) {
                    allStrings(item);
                }
            } else {
                EXPECT_TRUE(v.IsString());
            }
        };
    allStrings(interfaces);

    EXPECT_EQ(byId["6"].code, "0");
    EXPECT_EQ(byId["7"].code, "0");
    EXPECT_EQ(byId["8"].code, "20005");
    // Uses count, because the index operator of a map would insert an empty message for the id.
    EXPECT_EQ(byId.count("9"), 0u);
    EXPECT_EQ(byId.count("10"), 0u);
    EXPECT_NE(result.errors.find("<info>: finish"), std::string::npos);
}

TEST_F(Transport, ARepeatedChunkOfAnAnsweredRequestIsDropped)
{
    // A chunk numbered 3 of 3 that comes after its id was answered is left over and is skipped
    // with a log line. The third request has the same id but no chunk numbers, so it counts as new
    // and is answered.
    format::Message chunk = parse(request("rep", "echo", "x"));
    chunk.meta.chunk = "3";
    chunk.meta.chunks = "3";
    host::ChildResult result;
    const auto replies =
        converse(host::frame(request("rep", "echo", "first")) + host::frame(format::to_json(chunk))
                     + host::frame(request("rep", "echo", "again")),
                 &result);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].method.result, "first");
    EXPECT_EQ(replies[1].method.result, "again");
    EXPECT_NE(result.errors.find("nmh: skip obsolete message id: rep"), std::string::npos);
}

TEST_F(Transport, SingleRequestModeAnswersOneFrameAfterTheStyle)
{
    const fs::path file = tree->folder() / "request.json";
    std::ofstream(file.string()) << request("single", "echo", "from a file");

    struct Case
    {
        std::string path;
        std::string code;
        std::string result;
    };

    const Case cases[] = {
        {file.string(), "0", "from a file"},
        {(tree->folder() / "missing.json").string(), "20009", ""},
    };
    for (const auto &c : cases) {
        // Calls the program directly, since converse insists on three start-up frames and this
        // mode sends one. The request on standard input must stay unanswered, which the count of
        // two frames below proves.
        const auto result = host::runHeadless(tree->program().string(),
                                              {"-r", c.path},
                                              host::frame(request("ignored", "echo", "stdin")));
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        const auto frames = host::splitFrames(result.output);
        EXPECT_EQ(frames.rest, "");
        ASSERT_EQ(frames.bodies.size(), 2u) << c.path;
        EXPECT_EQ(parse(frames.bodies[0]).method.type, "style");
        const auto reply = parse(frames.bodies[1]);
        EXPECT_EQ(reply.code, c.code) << c.path;
        EXPECT_EQ(reply.method.result, c.result);
        // With a file that cannot be read the host still exits with 0 and sends a reply; the error
        // text names the file.
        if (c.code != "0") {
            EXPECT_NE(reply.error.find("missing.json"), std::string::npos) << reply.error;
        }
    }
}

TEST_F(Transport, RequestWithAnotherOptionRunsInNormalMode)
{
    const fs::path file = tree->folder() / "request-normal.json";
    std::ofstream(file.string()) << request("from-file", "echo", "file");
    const auto result = host::runHeadless(tree->program().string(),
                                          {"-r", file.string(), "-p", "1"},
                                          host::frame(request("from-stdin", "echo", "stdin")));
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto frames = host::splitFrames(result.output);
    // Three start-up frames and one answer. With the extra option the request file is not
    // answered, only the request on standard input.
    ASSERT_EQ(frames.bodies.size(), 4u);
    EXPECT_EQ(parse(frames.bodies[1]).method.type, "handshake");
    EXPECT_EQ(parse(frames.bodies[3]).id, "from-stdin");
}

TEST_F(Transport, DebugModeLogsTheRawRequestAndTheReply)
{
    format::Message message = parse(request("dbg", "echo", "traced"));
    message.mode = "debug";
    // Kept as a string because the log must hold exactly the bytes that were sent, not the same
    // message written anew.
    const std::string text = format::to_json(message);
    host::ChildResult result;
    const auto replies = converse(host::frame(text), &result);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].mode, "debug");
    EXPECT_NE(result.errors.find("nmh: receive: " + text), std::string::npos);
    EXPECT_NE(result.errors.find("nmh: send: {\"id\":\"dbg\""), std::string::npos);
}

namespace {

// Writes the least significant byte first: 67108865, or 0x04000001, becomes 01 00 00 04. The shift
// binds tighter than the mask, so each byte is shifted down before it is cut off.
std::string lengthPrefix(std::uint32_t length)
{
    return {char(length & 0xFF),
            char(length >> 8 & 0xFF),
            char(length >> 16 & 0xFF),
            char(length >> 24 & 0xFF)};
}

/// The body of a frame of exactly `length` bytes: an echo request padded to that length, or
/// that many bytes of text when the length is too short for a request.
std::string bodyOfLength(std::size_t length)
{
    // The size of a request with empty data. Each letter added to the data adds one byte, as none
    // needs an escape, so padding by the difference hits the length exactly. This relies on the
    // data field being written even when it is empty.
    const std::size_t empty = request("sized", "echo").size();
    if (length < empty) {
        return std::string(length, 'x');
    }
    std::string data(length - empty, 'd');
    // Puts a changing letter at every 4093rd place: a at 0, l at 4093, w at 8186. In a text of one
    // repeated letter, chunks joined in the wrong order would go unnoticed.
    for (std::size_t i = 0; i < data.size(); i += 4093) {
        data[i] = char('a' + i % 26);
    }
    return request("sized", "echo", data);
}

/// Empty, one byte, one below and one above each power of two from 1 KiB to 64 MiB, and the
/// frame limit, 64 MiB; one above 64 MiB is one above the limit.
std::vector<std::uint32_t> frameLengthClasses()
{
    // Gives 37 different lengths: these two, two for each of 17 powers, and the limit itself. They
    // must stay distinct, because each one becomes part of a test name.
    std::vector<std::uint32_t> lengths = {0, 1};
    for (unsigned power = 10; power <= 26; ++power) {
        lengths.push_back((1u << power) - 1);
        lengths.push_back((1u << power) + 1);
    }
    lengths.push_back(1u << 26);
    std::sort(lengths.begin(), lengths.end());
    return lengths;
}

class TransportFrameLengths
    : public Transport
    , public ::testing::WithParamInterface<std::uint32_t>
{};

} // namespace

// The shortest lengths and a length past the limit end the conversation; an echo whose reply
// fits is answered whole (in chunks when large), a larger one with 20023; whenever the
// conversation goes on, the echo after the frame is answered too.
TEST_P(TransportFrameLengths, EachLengthIsAnsweredOrEndsTheConversation)
{
    constexpr std::uint32_t frameLimit = 64u << 20;
    // Compared with the length of the request, which stands in for that of the reply. This works
    // because the nearest lengths tested, 8388609 and 16777215, are far from the limit; a length
    // close to 10485760 would need the reply's exact size.
    constexpr std::size_t replyLimit = 10485760u;
    const std::uint32_t length = GetParam();
    const std::string body = bodyOfLength(length);
    host::ChildResult result;
    const auto replies = converse(
        lengthPrefix(length) + body + host::frame(request("after", "echo", "answered")), &result);
    EXPECT_NE(result.errors.find("<info>: finish"), std::string::npos);
    if (length <= 2 || length > frameLimit) {
        EXPECT_TRUE(replies.empty()) << replies.size();
        if (length > frameLimit) {
            EXPECT_NE(result.errors.find("exceeds the limit of 67108864"), std::string::npos);
        }
        return;
    }
    // Has to stop the test on failure: the last reply is taken as the answer to the echo behind
    // the frame, and all before it as the answer to the frame itself.
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies.back().id, "after");
    EXPECT_EQ(replies.back().method.result, "answered");
    const std::vector<format::Message> answer(replies.begin(), replies.end() - 1);
    if (length > replyLimit) {
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].code, "20023");
        EXPECT_EQ(answer[0].method.result, "");
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        EXPECT_EQ(answer[i].id, "sized");
        EXPECT_EQ(answer[i].code, "0");
        // A reply that fits into one frame has an empty chunk field; numbers appear only when
        // there are several.
        EXPECT_EQ(answer[i].meta.chunk, answer.size() > 1 ? std::to_string(i + 1) : "");
        joined += answer[i].method.result;
    }
    // Compares inside EXPECT_TRUE, so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(joined == parse(body).method.data) << joined.size();
}

INSTANTIATE_TEST_SUITE_P(EveryClass,
                         TransportFrameLengths,
                         ::testing::ValuesIn(frameLengthClasses()),
                         [](const ::testing::TestParamInfo<std::uint32_t> &info) {
                             // GoogleTest allows only letters, digits and underscores in such a
                             // name and wants each to be unique, for example Length1023.
                             return "Length" + std::to_string(info.param);
                         });
