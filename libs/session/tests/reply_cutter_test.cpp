/*
 * Pins how large replies are cut into frames of limited size. Replies of chosen sizes and contents
 * go through splitIntoChunks, which gives messages, and through writeFrames, which hands out their
 * JSON texts, and both ways must agree. The limit applies to the whole JSON text of a frame, so
 * escapes and the other fields count as well as the result. Across the cases the pieces must join
 * to the original result, and the reply passed in must keep it.
 */
#include "session/reply_cutter.h"

#include "shared/base64.h"

#include <QCryptographicHash>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

class ReplyCutterTest : public ::testing::Test
{
protected:
    // Has to run before a test touches the store, which is null until then. A second call would
    // replace the cutter and leave the earlier reference dangling.
    ReplyCutter &make()
    {
        store = std::make_unique<ReplyCutter>();
        return *store;
    }

    std::unique_ptr<ReplyCutter> store;
};

/// The frames of large replies were pinned under this name when the chunk store still cut
/// replies itself; the test keeps it.
using ChunkStoreTest = ReplyCutterTest;

/// A reply whose JSON text is exactly `size` bytes.
MessagePtr replyOfSize(std::size_t size, char fill = 'a')
{
    auto reply = boost::make_shared<format::Message>(format::messageTemplate);
    reply->id = "big";
    reply->code = "0";
    // The id and code are set before measuring, because they are part of the text whose length is
    // subtracted. The size asked for must not be below this length, or the unsigned subtraction
    // wraps round.
    const std::size_t empty = format::to_json(*reply).size();
    // The exact size holds for a fill that JSON writes as one byte. With a quote or a newline each
    // character takes more than one, so the text comes out much longer than asked for.
    reply->method.result.assign(size - empty, fill);
    return reply;
}

// Catches text cut inside a character. The piece before such a cut ends short of its last
// character, and the piece after it begins with a continuation byte, which has no length of its
// own.
bool validUtf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length; 0x80 to 0xC1 cannot start a character and give 0. "Ж" is
        // D0 96: D0 gives 2, and 96 masked with C0 is 80, so it passes. "€" cut after E2 82 needs
        // three bytes and has two, so it fails.
        const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

} // namespace

TEST_F(ReplyCutterTest, SplittingAtTheOneMebibyteBoundary)
{
    make();
    const auto whole = replyOfSize(0xFFFFF);
    const auto single = store->splitIntoChunks(whole);
    ASSERT_EQ(single.size(), 1u);
    // A reply that fits, here with 1,048,575 bytes, comes back as the same object, not as a copy,
    // and one more byte makes it two frames.
    EXPECT_EQ(single[0], whole);

    const auto big = replyOfSize(0x100000);
    const std::string result = big->method.result;
    const auto parts = store->splitIntoChunks(big);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->meta.chunk, "1");
    EXPECT_EQ(parts[1]->meta.chunk, "2");
    EXPECT_EQ(parts[1]->meta.chunks, "2");
    EXPECT_EQ(parts[0]->method.result + parts[1]->method.result, result);
    for (const auto &part : parts) {
        // The parts are measured as complete JSON texts, including the chunk numbers that
        // splitting adds to them.
        EXPECT_LE(format::to_json(*part).size(), ReplyCutter::maxFrameSize);
        EXPECT_EQ(part->id, "big");
    }
    // The parts carry copies of the text; the reply passed in is not consumed.
    EXPECT_EQ(big->method.result, result);
}

TEST_F(ReplyCutterTest, EscapedAndCyrillicResultsSplitIntoValidFramesThatReassemble)
{
    make();
    // With a fixed seed the generator gives the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 random(20240515);
    // The pieces mix characters of one to four bytes with ones that JSON must escape, so raw
    // length and written length drift apart and cuts fall near both kinds.
    const std::vector<std::string> pieces = {"\"", "\\", "Ж", "ё", "a", "\n", "\x01", "€", "😀"};
    std::string result;
    while (result.size() < 5u * 1024 * 1024) {
        result += pieces[random() % pieces.size()];
    }
    auto reply = boost::make_shared<format::Message>(format::messageTemplate);
    reply->id = "cyr";
    reply->method.result = result;
    const auto parts = store->splitIntoChunks(reply);
    ASSERT_GT(parts.size(), 5u);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(format::to_json(*parts[i]).size(), ReplyCutter::maxFrameSize) << i;
        // Joining alone would not reveal a cut inside a character, since the halves would meet
        // again; each piece is therefore checked by itself.
        EXPECT_TRUE(validUtf8(parts[i]->method.result)) << i;
        EXPECT_EQ(parts[i]->meta.chunk, std::to_string(i + 1));
        EXPECT_EQ(parts[i]->meta.chunks, std::to_string(parts.size()));
        joined += parts[i]->method.result;
    }
    EXPECT_EQ(joined, result);
}

// The frames of two large replies, a 9 MiB echo with text of every kind (broken UTF-8 too) and a
// 3 MiB signature list, are byte for byte what the writer made of them before it was made faster: their
// SHA-256 digests were taken then. So is the single frame of each.
TEST_F(ChunkStoreTest, FramesOfLargeRepliesAreTheBytesWrittenBefore)
{
    make();
    std::mt19937 random(20261217);
    // The order and number of these pieces are part of the pinned input, since the draws pick them
    // by index. The zero byte is built by length because a literal would end at it. The last five
    // are broken UTF-8: stray bytes, a surrogate and two characters cut short.
    const std::vector<std::string> pieces = {"подпись ",
                                             "plain ASCII ",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\x1f",
                                             "\x7f",
                                             "€",
                                             "😀",
                                             "/",
                                             "\xff",
                                             "\x80",
                                             "\xed\xa0\x80",
                                             "\xe2\x82",
                                             "\xf0\x9f\x98"};
    const auto reply = [](const std::string &id, const std::string &method) {
        auto message = boost::make_shared<format::Message>(format::messageTemplate);
        message->id = id;
        message->code = "0";
        message->module = {"system", "1.0.0.0"};
        message->method.type = method;
        message->meta.content.transferEncoding = "binary";
        // These fixed texts are written into the frames, so the digests below depend on them as
        // much as on the result.
        message->meta.routes = {{"plugin", "17.12.2026, 05:46:39"},
                                {"page", "17.12.2026, 05:46:38"}};
        message->meta.userAgent =
            R"({"user":{"name":"tester"},"pc":{"name":"box"},"process":{"id":"4242"}})";
        message->meta.profile = {{"b", "two \"quoted\""}, {"a", "one"}};
        return message;
    };
    auto echo = reply("echo-9", "echo");
    while (echo->method.result.size() < 9u * 1024 * 1024) {
        // About one draw in four picks from all seventeen pieces, the others from the first two,
        // which keeps most of the text plain. The condition draws before the index does, so the
        // sequence is well defined.
        echo->method.result += pieces[random() % 4 == 0 ? random() % pieces.size() : random() % 2];
    }
    std::string signatureBytes;
    // Base64 turns three bytes into four, so 2300 KiB of random bytes become about 3 MiB of text.
    while (signatureBytes.size() < 2300u * 1024) {
        signatureBytes += static_cast<char>(random());
    }
    auto signature = reply("signature-3", "signature");
    signature->method.result =
        "[{\"id\":\"document\",\"content\":\"" + base64::encode(signatureBytes) + "\"}]";

    const struct
    {
        MessagePtr message;
        std::size_t frames;
        const char *framesDigest;
        const char *singleDigest;
    } cases[] = {
        {echo,
         10,
         "d790ade57a6c526090100e4eeccccfc6bc1f4eb399c751ad8289bc1d2dcab824",
         "f3d7c8865d751893e0f368e47d4abb563a15a19711742f22e13e665d830ff8e9"},
        {signature,
         3,
         "bffb403cedcbe477c92141e80c7d8424fe01a762f0b69527d71daaf4fecd6a5f",
         "2e2d224955c0ccf09f56ccae22d1ee60826ec4a51964ef59cd0c446494c55313"},
    };

    // A frame as the transport writes it: the 4-byte little-endian length, then the text.
    const auto addFrame = [](QCryptographicHash &hash, std::string_view text) {
        // The shifts fix the byte order whatever the machine's own: a text of 1,048,575 bytes,
        // 0xFFFFF, gets the prefix FF FF 0F 00.
        const auto size = static_cast<std::uint32_t>(text.size());
        const char length[4] = {char(size), char(size >> 8), char(size >> 16), char(size >> 24)};
        hash.addData(length, 4);
        hash.addData(text.data(), static_cast<int>(text.size()));
    };
    for (const auto &c : cases) {
        const std::string single = format::to_json(*c.message);
        // The computed size must equal the length of the real text even for control bytes and
        // broken UTF-8, where one byte of the result need not be one byte of JSON.
        EXPECT_EQ(format::jsonSize(*c.message), single.size()) << c.message->id;
        QCryptographicHash frames(QCryptographicHash::Sha256);
        const auto parts = store->splitIntoChunks(c.message);
        for (const auto &part : parts) {
            addFrame(frames, format::to_json(*part));
        }
        EXPECT_EQ(parts.size(), c.frames) << c.message->id;
        EXPECT_EQ(frames.result().toHex().toStdString(), c.framesDigest) << c.message->id;
        QCryptographicHash written(QCryptographicHash::Sha256);
        std::size_t count = 0;
        // The text is hashed inside the callback and the view is not kept. The digest is compared
        // with the one used for the split messages, so the two ways are held to the same bytes.
        store->writeFrames(c.message, [&](std::string_view text) {
            addFrame(written, text);
            ++count;
        });
        EXPECT_EQ(count, c.frames) << c.message->id;
        EXPECT_EQ(written.result().toHex().toStdString(), c.framesDigest) << c.message->id;
        // The single text is hashed without the length prefix, unlike the frames above.
        EXPECT_EQ(
            QCryptographicHash::hash(QByteArray::fromStdString(single), QCryptographicHash::Sha256)
                .toHex()
                .toStdString(),
            c.singleDigest)
            << c.message->id;
    }
}

// The texts that writeFrames gives are those of the messages splitIntoChunks makes, whole
// replies, cut ones and the small error reply alike, and the reply keeps its result.
TEST_F(ReplyCutterTest, WrittenFramesAreTheTextsOfTheSplitMessages)
{
    make();
    auto tooLarge = boost::make_shared<format::Message>(format::messageTemplate);
    // The error text alone takes 0x100000 bytes, so cutting the result cannot make a frame fit and
    // the small error reply is used.
    tooLarge->error = std::string(0x100000, 'e');
    tooLarge->method.result = "r";
    auto profiled = replyOfSize(0x300000, '"');
    // The profile has a field named "result" and a value that looks like an empty result field, so
    // a writer that found the place for the result by searching for such text could pick the wrong
    // one.
    profiled->meta.profile = {{"result", ""}, {"x", "\"result\":\"\""}};
    for (const auto &reply : {replyOfSize(0xFFFFF),
                              replyOfSize(0x100000),
                              replyOfSize(0x500000, '\n'),
                              profiled,
                              tooLarge}) {
        const std::string result = reply->method.result;
        std::vector<std::string> expected;
        for (const auto &part : store->splitIntoChunks(reply)) {
            expected.push_back(format::to_json(*part));
        }
        std::vector<std::string> written;
        // The view is copied into a string at once, so the comparison does not depend on how long
        // the frame's text lives.
        store->writeFrames(reply,
                           [&written](std::string_view text) { written.emplace_back(text); });
        EXPECT_EQ(written, expected) << expected.size();
        EXPECT_EQ(reply->method.result, result);
    }
}

TEST_F(ReplyCutterTest, AReplyWhoseOtherFieldsDoNotFitGivesOneSmallErrorReply)
{
    make();
    auto reply = boost::make_shared<format::Message>(format::messageTemplate);
    reply->id = "huge";
    reply->method.type = "echo";
    reply->error = std::string(0x100000, 'e');
    reply->method.result = "r";
    const auto parts = store->splitIntoChunks(reply);
    ASSERT_EQ(parts.size(), 1u);
    // The error reply keeps the id, so the caller can match it to its request, while the result
    // and the transfer encoding are emptied.
    EXPECT_EQ(parts[0]->code, "20023");
    EXPECT_EQ(parts[0]->id, "huge");
    EXPECT_EQ(parts[0]->method.result, "");
    EXPECT_EQ(parts[0]->meta.content.transferEncoding, "");
    EXPECT_LT(format::to_json(*parts[0]).size(), 4096u);
}

// A long plain result with one escaped byte placed at every offset around the first cut:
// each piece is still as long as its frame allows (short of it only by what the escape that
// did not fit would have taken), and the pieces make the result again.
TEST_F(ReplyCutterTest, AnEscapeBesideACutStillGivesFullFrames)
{
    make();
    const std::string plain(3u * 1024 * 1024, 'a');
    auto probe = boost::make_shared<format::Message>(format::messageTemplate);
    probe->id = "edge";
    probe->method.result = plain;
    const auto plainParts = store->splitIntoChunks(probe);
    ASSERT_GT(plainParts.size(), 2u);
    // With plain text each byte of the result is one byte of JSON, so this is the number of bytes
    // the first frame has room for, and the index of the first byte of the second piece.
    const std::size_t firstCut = plainParts[0]->method.result.size();
    for (const char escaped : {'"', '\x01'}) {
        for (int offset = -8; offset <= 8; ++offset) {
            auto reply = boost::make_shared<format::Message>(*probe);
            // The byte is replaced, not inserted, in a fresh copy of the probe, so the raw length
            // stays at 3 MiB and just one escape lies near the cut. The offsets run over seventeen
            // positions from eight before the cut to eight after it.
            reply->method.result[firstCut + offset] = escaped;
            const auto parts = store->splitIntoChunks(reply);
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const std::size_t size = format::to_json(*parts[i]).size();
                EXPECT_LE(size, ReplyCutter::maxFrameSize) << offset << ' ' << i;
                if (i + 1 < parts.size()) {
                    EXPECT_GE(size + 5, ReplyCutter::maxFrameSize) << offset << ' ' << i;
                }
                joined += parts[i]->method.result;
            }
            EXPECT_EQ(joined, reply->method.result) << offset;
        }
    }
}
