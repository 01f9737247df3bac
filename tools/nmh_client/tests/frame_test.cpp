/*
 * Checks the frame codec over real pipes: a frame is a four-byte little-endian length followed by
 * that many bytes of body. A reader can meet three kinds of end, and the tests keep them apart: a
 * stream closed between frames gives no frame, one closed inside a frame throws ShortFrame, and
 * one that stays open but silent throws FrameTimeout. Writers are tested against a closed reader
 * and a full pipe.
 */
#include "nmh_client/frame.h"

#include "testing/pipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace orvalen::plugin::client;
using namespace std::chrono_literals;

namespace {

using orvalen::plugin::testing::Pipe;

} // namespace

TEST(Frame, LengthIsLittleEndian)
{
    // The explicit size matters where the bytes contain a NUL, as in the next line: a string built
    // from the bare literal would stop there.
    EXPECT_EQ(lengthPrefix(0x01020304u), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(frameBytes("{}"), std::string("\x02\0\0\0{}", 6));
}

TEST(Frame, BodiesOfEveryShortSizeRoundTripInOrder)
{
    const std::string bodies[] = {
        "", "x", "{}", std::string("a\0b\xff", 4), "{\"id\":\"Привет\"}", std::string(70000, 'q')};
    Pipe pipe;
    // The last body is larger than the 64 KiB a Linux pipe holds by default, so writing all of
    // them before reading would block for good.
    std::thread writer([&] {
        for (const auto &body : bodies) {
            writeFrame(pipe.write, body);
        }
        pipe.closeWrite();
    });
    for (const auto &body : bodies) {
        const auto got = readFrame(pipe.read, 5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, body);
    }
    EXPECT_FALSE(readFrame(pipe.read, 5s)) << "a clean end of stream gives no frame";
    writer.join();
}

TEST(Frame, AStreamEndingInsideALengthOrABodyIsAShortFrame)
{
    // In turn: one byte of the length, three bytes of it, three body bytes of ten, and a whole
    // length with no body at all.
    const std::string cases[] = {
        std::string("\x05", 1),
        std::string("\x05\0\0", 3),
        std::string("\x0a\0\0\0abc", 7),
        std::string("\x01\0\0\0", 4),
    };
    for (const auto &bytes : cases) {
        Pipe pipe;
        writeAll(pipe.write, bytes);
        pipe.closeWrite();
        EXPECT_THROW(readFrame(pipe.read, 5s), ShortFrame) << bytes.size() << " bytes";
    }
}

TEST(Frame, ASilentOrStalledStreamTimesOut)
{
    // The write end stays open, so the reader sees no end of stream. The second case stalls after
    // three of nine body bytes, where a timeout is due just as before the first byte.
    for (const std::string &bytes : {std::string(), std::string("\x09\0\0\0abc", 7)}) {
        Pipe pipe;
        writeAll(pipe.write, bytes);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(readFrame(pipe.read, 100ms), FrameTimeout);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 100ms);
        // Far above the timeout, to allow for a loaded machine, yet it still catches a reader that
        // hangs for long.
        EXPECT_LT(waited, 20s);
    }
}

TEST(Frame, LengthsPastTheHostsCapPassThroughTheCodecUnchanged)
{
    // The host refuses lengths over 64 MiB; the codec must still carry one, so that tests can
    // send it.
    const std::size_t size = (64u << 20) + 1;
    std::string body(size, '\0');
    // Sparse marks with changing values, so that lost or shifted blocks would show in the
    // comparison.
    for (std::size_t i = 0; i < size; i += 4093) {
        body[i] = static_cast<char>(i % 251);
    }
    Pipe pipe;
    std::thread writer([&] { writeFrame(pipe.write, body); });
    const auto got = readFrame(pipe.read, 30s);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), size);
    // Compared inside EXPECT_TRUE, so that a failure does not print 64 MiB of text.
    EXPECT_TRUE(*got == body);
}

TEST(Frame, WritingToAClosedReaderIsAnErrorNotASignal)
{
    Pipe pipe;
    pipe.closeRead();
    try {
        // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
        // reaching the handler with EPIPE shows that it did not.
        writeFrame(pipe.write, "{\"id\":\"x\"}");
        FAIL() << "the write succeeded";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code().value(), EPIPE);
    }
}

TEST(Frame, AFullPipeTimesTheWriterOut)
{
    Pipe pipe;
    // Nobody reads, and 1 MiB is more than the pipe holds by default. A blocking write would sleep
    // in the kernel and could outlast the 100 ms.
    ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    EXPECT_THROW(writeFrame(pipe.write, std::string(1u << 20, 'x'), 100ms), FrameTimeout);
}

TEST(Frame, ReadToEndCollectsEverythingLeft)
{
    Pipe pipe;
    // Three bytes are too few even for a length, so this has to be read as plain bytes and not as
    // a frame.
    writeAll(pipe.write, std::string("-1\n", 3));
    pipe.closeWrite();
    EXPECT_EQ(readToEnd(pipe.read, 5s), "-1\n");
}
