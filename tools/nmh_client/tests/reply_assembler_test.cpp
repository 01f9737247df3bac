/*
 * Cuts replies into JSON frames with ReplyCutter, feeds the frames to ReplyAssembler and checks
 * that the original reply comes back, in order or reversed. The fixture supplies both halves of
 * that path: reply() builds a filled message and frames() returns its chunks as text. Chunks made
 * by hand cover the sequences that must end in a ProtocolError, and a table covers the UTF-8
 * check.
 */
#include "nmh_client/reply_assembler.h"

#include "session/reply_cutter.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using client::ProtocolError;
using client::ReplyAssembler;

namespace {

class ReplyAssemblerTest : public ::testing::Test
{
protected:
    static boost::shared_ptr<format::Message> reply(std::string result)
    {
        auto message = boost::make_shared<format::Message>(format::messageTemplate);
        message->id = "big";
        message->module.type = "system";
        message->method.type = "echo";
        message->code = "0";
        message->meta.routes.insert({"node", "01.02.2026, 03:04:05"});
        message->meta.profile["a"] = "1";
        message->method.result = std::move(result);
        return message;
    }

    std::vector<std::string> frames(const boost::shared_ptr<format::Message> &message) const
    {
        std::vector<std::string> texts;
        for (const auto &part : cutter.splitIntoChunks(message)) {
            texts.push_back(format::to_json(*part));
        }
        return texts;
    }

    ReplyCutter cutter;
};

/// Cyrillic, quotes, control characters and four-byte sequences, so that the cuts fall next to
/// escapes and inside multi-byte text.
std::string mixedText(std::size_t size)
{
    const std::string pieces[] = {"Документ ", "\"", "\\", "\n", "\x01", "\xF0\x9F\x94\x91", "z"};
    // The fixed seed gives the same text on every run, so a failure can be repeated. The loop adds
    // whole pieces and may overshoot by up to 16 bytes, as the longest piece has 17: mixedText(10)
    // returns 10 to 26 bytes.
    std::mt19937 random(20261215);
    std::string text;
    while (text.size() < size) {
        text += pieces[random() % std::size(pieces)];
    }
    return text;
}

} // namespace

TEST_F(ReplyAssemblerTest, ChunksOfTheRealSplitJoinBackToTheOriginalReply)
{
    for (const std::size_t size : {std::size_t(10), std::size_t(0xFFFFF), std::size_t(3u << 20)}) {
        const auto original = reply(mixedText(size));
        const auto texts = frames(original);
        ReplyAssembler assembler;
        std::optional<client::Reply> joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Looks at the result of the previous frame, so a reply that completes before its last
            // frame fails here.
            ASSERT_FALSE(joined) << "complete before frame " << i + 1;
            joined = assembler.addFrame(texts[i]);
        }
        ASSERT_TRUE(joined) << size;
        EXPECT_FALSE(assembler.pending());
        EXPECT_EQ(joined->frames, texts.size());
        EXPECT_LE(joined->largestFrame, ReplyCutter::maxFrameSize);
        EXPECT_TRUE(joined->framesAreUtf8);
        // Comparing inside EXPECT_TRUE keeps megabytes of JSON out of the failure output, which
        // EXPECT_EQ would print.
        EXPECT_TRUE(format::to_json(joined->message) == format::to_json(*original)) << size;
    }
}

TEST_F(ReplyAssemblerTest, ChunksInAnyOrderJoinInChunkOrder)
{
    const auto original = reply(mixedText(5u << 20));
    auto texts = frames(original);
    ASSERT_GE(texts.size(), 5u);
    std::reverse(texts.begin(), texts.end());
    ReplyAssembler assembler;
    std::optional<client::Reply> joined;
    for (auto &text : texts) {
        // Each round overwrites the result, so the checks below see what the last frame returned.
        // After the reversal that frame is chunk 1.
        joined = assembler.addFrame(text);
    }
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->message.method.result == original->method.result);
    EXPECT_EQ(joined->message.meta.chunks, "");
}

TEST_F(ReplyAssemblerTest, ChunksThatDoNotBelongAreProtocolErrors)
{
    const auto chunk =
        [](const std::string &id, const std::string &number, const std::string &count) {
            format::Message message = format::messageTemplate;
            message.id = id;
            message.meta.chunk = number;
            message.meta.chunks = count;
            return message;
        };

    const struct
    {
        const char *what;
        std::vector<format::Message> parts;
    } cases[] = {
        {"number 0", {chunk("a", "0", "3")}},
        {"number past the count", {chunk("a", "4", "3")}},
        {"number not decimal", {chunk("a", "x", "3")}},
        {"repeated chunk", {chunk("a", "1", "3"), chunk("a", "1", "3")}},
        {"other id", {chunk("a", "1", "3"), chunk("b", "2", "3")}},
        {"other count", {chunk("a", "1", "3"), chunk("a", "2", "4")}},
        {"whole message in between", {chunk("a", "1", "3"), chunk("a", "", "")}},
    };

    // Each case gets a fresh assembler. All parts but the last must be taken without completing a
    // reply, and the last must throw: "other id" accepts chunk 1 of "a", then refuses chunk 2 of
    // "b". With a single part the inner loop does not run.
    for (const auto &test : cases) {
        ReplyAssembler assembler;
        const auto last = test.parts.size() - 1;
        for (std::size_t i = 0; i < last; ++i) {
            ASSERT_FALSE(assembler.add(test.parts[i])) << test.what;
        }
        EXPECT_THROW(assembler.add(test.parts[last]), ProtocolError) << test.what;
    }
    ReplyAssembler assembler;
    EXPECT_THROW(assembler.addFrame("{\"id\":1}"), ProtocolError);
}

TEST(Utf8, WellFormedTextOnly)
{
    // The refused texts are, in order: a lead byte without its continuation, an overlong "/", the
    // surrogate U+D800, U+110000 just above the Unicode limit, a byte that UTF-8 does not use, and
    // a continuation byte without a lead.
    const struct
    {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"Привет", true},
        {"\xF0\x9F\x94\x91", true},
        {"\xD0", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xFF", false},
        {"a\x80", false},
    };

    for (const auto &test : cases) {
        EXPECT_EQ(client::isValidUtf8(test.text), test.valid) << test.text;
    }
}
