/*
 * Checks how `HttpReplyReader` takes an HTTP/1.x reply from a device whose bytes arrive little by
 * little. `readReply` plays the caller: it feeds the pieces, reads the head, then the body of a
 * 200, signals the end of the input where the case asks for it, and turns the result or the
 * `NetworkError` into an `Outcome`. `expectEveryArrival` runs a `Case` through it with pieces of
 * different sizes, since the result must not depend on where the bytes are split. The last two
 * tests look at the error text and at a long run of small chunks.
 */
#include "shared/src/http_reply_reader.h"

#include "shared/network_error.h"
#include "testing/arriving_bytes.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;
using network::detail::HttpReplyReader;
using orvalen::plugin::testing::ArrivingBytes;

namespace {

// Small enough for short replies to reach it: a body of 16 bytes is taken, one of 17 is refused.
// The message expected for a body that is too large names the number, so it changes with it.
constexpr std::size_t kBodyLimit = 16;

// What a reader made of a reply: its status and body, or the error it raised; what it left
// unread.
struct Outcome
{
    int status = 0;
    std::string body;
    std::string error;
    qint64 unread = 0;
};

// Feeds `reply` in pieces of `step` bytes, as a caller does: the head first, the body only of
// a 200. `closes` ends the input after the last byte.
Outcome readReply(const QByteArray &reply, int step, bool closes)
{
    HttpReplyReader reader(kBodyLimit);
    ArrivingBytes device;
    Outcome outcome;
    try {
        for (int offset = 0; offset < reply.size(); offset += step) {
            device.arrive(reply.mid(offset, step));
            if (!reader.headComplete()) {
                if (!reader.readHead(device)) {
                    continue;
                }
                // Returning here leaves the body in the device, whatever its length: the 500 with
                // a Content-Length of 1000000 isn't refused for the limit of 16, and its 4 bytes
                // stay unread when it arrives whole.
                if (reader.status() != 200) {
                    outcome.status = reader.status();
                    outcome.unread = device.bytesAvailable();
                    return outcome;
                }
            }
            // The piece that completes the head can also hold the body, so the body is tried at
            // once; waiting for another piece would miss a reply that came whole.
            if (reader.readBody(device)) {
                outcome.status = reader.status();
                outcome.body = reader.takeBody();
                outcome.unread = device.bytesAvailable();
                return outcome;
            }
        }
        if (closes) {
            // The close ends a body that came without a length; for a reply cut short it raises
            // the error, and the lines after it don't run.
            reader.endOfInput();
            outcome.status = reader.status();
            outcome.body = reader.takeBody();
        } else {
            // No case expects this text, so a reply that the reader neither completes nor refuses
            // fails its test in either table.
            outcome.error = "incomplete";
        }
    } catch (const network::exception::NetworkError &error) {
        // The status stays 0 and the body empty, since both are set only once the reading has
        // succeeded.
        outcome.error = error.what();
    }
    return outcome;
}

QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

// With an empty `error` the reply must be read to `status` and `body`; otherwise `error` is a part
// of the message to expect, and `status` and `body` aren't looked at.
struct Case
{
    const char *name;
    std::string reply;
    bool closes;
    int status;
    std::string body;
    std::string error;
    qint64 unread = 0;
};

void expectEveryArrival(const Case &test)
{
    const QByteArray reply = bytes(test.reply);
    // Whole first, then in small pieces: 1 splits every line end and chunk size wherever it can be
    // split, while with 3 and 7 a piece can hold the end of one part and the start of the next.
    for (const int step : {reply.size() > 0 ? reply.size() : 1, 1, 3, 7}) {
        const Outcome outcome = readReply(reply, step, test.closes);
        const std::string where = std::string(test.name) + ", pieces of " + std::to_string(step);
        if (test.error.empty()) {
            EXPECT_EQ(outcome.error, "") << where;
            EXPECT_EQ(outcome.status, test.status) << where;
            EXPECT_EQ(outcome.body, test.body) << where;
            // Arriving whole, whatever follows the reply stays in the device.
            if (step == reply.size()) {
                // In smaller pieces the run ends with the piece that completes the reply, and
                // later pieces never reach the device, so the 12 bytes after `hello` are counted
                // only here.
                EXPECT_EQ(outcome.unread, test.unread) << where;
            }
        } else {
            EXPECT_NE(outcome.error.find(test.error), std::string::npos)
                << where << ": " << outcome.error;
        }
    }
}

} // namespace

TEST(HttpReplyReader, BodiesComeWithALengthInChunksOrUpToTheClose)
{
    // Chunk sizes are hexadecimal: in the case with extensions and trailers, 5, 1 and A give 5 + 1
    // + 10 = 16 bytes, just the limit. Where chunked stands beside a length of 100, that length
    // must not be held against the limit. The status after interim replies is that of the final
    // one.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", ""},
        {"length, bytes after it left unread",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200",
         false,
         200,
         "hello",
         "",
         12},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", ""},
        {"a body of the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
         false,
         200,
         "0123456789abcdef",
         ""},
        {"chunks with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=value\r\nhello\r\n1\r\n \r\nA \r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n",
         false,
         200,
         "hello 0123456789",
         ""},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         false,
         200,
         "ok",
         ""},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 200, "all of it", ""},
        {"interim replies first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         200,
         "ok",
         ""},
        {"bare line feeds, no reason, any case",
         "HTTP/1.1 200\ncontent-LENGTH:   2  \n\nok",
         false,
         200,
         "ok",
         ""},
        {"a folded header",
         "HTTP/1.1 200 OK\r\nContent-Length:\r\n  2\r\n\r\nok",
         false,
         200,
         "ok",
         ""},
        {"the same length twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         false,
         200,
         "ok",
         ""},
        {"identity coding",
         "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n"
         "Content-Length: 2\r\n\r\nok",
         false,
         200,
         "ok",
         ""},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", ""},
        {"a status whose body is not read",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000000\r\n\r\nxxxx",
         false,
         500,
         "",
         "",
         4},
    };
    for (const Case &test : cases) {
        expectEveryArrival(test);
    }
}

TEST(HttpReplyReader, MalformedAndOversizedRepliesAreRefused)
{
    // As long as the limit itself, so that what stands before it on the line takes the line past
    // it.
    const std::string longLine(HttpReplyReader::kLineLimit, 'x');
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // Each header is 1012 bytes, far below the line limit, so the head's limit is what stops it:
    // 17 bytes of status line and 65 headers make 65797, past 65536. No blank line follows, so the
    // refusal must come before the head is complete.
    while (manyHeaders.size() <= HttpReplyReader::kHeadLimit) {
        manyHeaders += "X-Filler: " + std::string(1000, 'y') + "\r\n";
    }
    const std::string tooLarge = "the reply is larger than 16 bytes";
    // With `closes` false the refusal must come without waiting for more bytes: a length of 17
    // before any of the body, chunks of 9 and 8 at the second size line. A chunk size past 64 bits
    // counts as too large, a Content-Length past 64 bits as no length.
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, 0, "", "is not HTTP/1.x"},
        {"another version", "HTTP/2.0 200 OK\r\n\r\n", false, 0, "", "is not HTTP/1.x"},
        {"a short status", "HTTP/1.1 20 OK\r\n\r\n", false, 0, "", "is not HTTP/1.x"},
        {"a status out of range", "HTTP/1.1 099 Low\r\n\r\n", false, 0, "", "out of range"},
        {"a protocol switch",
         "HTTP/1.1 101 Switching Protocols\r\n\r\n",
         false,
         0,
         "",
         "switched protocols"},
        {"a status line past the line limit",
         "HTTP/1.1 200 " + longLine + "\r\n",
         false,
         0,
         "",
         "a line is longer than 8192 bytes"},
        {"a line that does not end",
         "HTTP/1.1 200 OK\r\nX: " + longLine,
         false,
         0,
         "",
         "a line is longer than 8192 bytes"},
        {"a head past its limit", manyHeaders, false, 0, "", "the head is longer than 65536"},
        {"a header without a name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", false, 0, "", "no name"},
        {"a space in a name",
         "HTTP/1.1 200 OK\r\nContent Length: 2\r\n\r\nok",
         false,
         0,
         "",
         "no name"},
        {"a fold first", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, 0, "", "folded line"},
        {"a length that is no number",
         "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok",
         false,
         0,
         "",
         "not one length"},
        {"a negative length",
         "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         false,
         0,
         "",
         "not one length"},
        {"a length past 64 bits",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         false,
         0,
         "",
         "not one length"},
        {"two lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
         false,
         0,
         "",
         "not one length"},
        {"a length past the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n",
         false,
         0,
         "",
         tooLarge},
        {"a body to the close past the limit",
         "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefg",
         true,
         0,
         "",
         tooLarge},
        {"chunks past the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n012345678\r\n8\r\n",
         false,
         0,
         "",
         tooLarge},
        {"a chunk size past 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\n",
         false,
         0,
         "",
         tooLarge},
        {"a chunk size that is not hexadecimal",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         false,
         0,
         "",
         "not hexadecimal"},
        {"an empty chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
         false,
         0,
         "",
         "not hexadecimal"},
        {"a chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n",
         false,
         0,
         "",
         "longer than its size"},
        {"a transfer coding it cannot undo",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         false,
         0,
         "",
         "unsupported transfer coding"},
        {"a content coding it cannot undo",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok",
         false,
         0,
         "",
         "unsupported content coding"},
        {"cut short in the head",
         "HTTP/1.1 200 OK\r\nContent-Le",
         true,
         0,
         "",
         "closed before the reply was complete"},
        {"cut short in a body of known length",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         true,
         0,
         "",
         "closed before the reply was complete"},
        {"cut short in chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         true,
         0,
         "",
         "closed before the reply was complete"},
        {"nothing at all", "", true, 0, "", "closed before the reply was complete"},
    };
    for (const Case &test : cases) {
        expectEveryArrival(test);
    }
}

TEST(HttpReplyReader, ATextFromTheServerIsQuotedEscapedAndShort)
{
    const Outcome outcome = readReply(
        bytes("HTTP/1.1 200 OK\r\nBad\x1bName" + std::string(200, 'n') + ": x\r\n\r\n"), 1, false);
    EXPECT_NE(outcome.error.find("\\x1b"), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find('\x1b'), std::string::npos) << outcome.error;
    // The 200 letters alone would reach this size, so the quoted text must have been cut.
    EXPECT_LT(outcome.error.size(), 200u) << outcome.error;
}

TEST(HttpReplyReader, TheLinesAroundChunksDoNotCountAsTheHead)
{
    // 20000 chunks of one byte: 100000 bytes of chunk lines, past the head's limit.
    constexpr int kChunks = 20000;
    QByteArray reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < kChunks; ++i) {
        reply += "1\r\nx\r\n";
    }
    reply += "0\r\n\r\n";
    // The limit equals the body, 20000 bytes, so the chunk lines must not count towards the body
    // either.
    HttpReplyReader reader(kChunks);
    ArrivingBytes device;
    device.arrive(reply);
    ASSERT_TRUE(reader.readHead(device));
    ASSERT_TRUE(reader.readBody(device));
    EXPECT_EQ(reader.takeBody(), std::string(kChunks, 'x'));
}
