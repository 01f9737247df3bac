#include "frame_channel.h"

#include "testing/pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using orvalen::plugin::module::FrameChannel;
using Status = FrameChannel::Status;

namespace {

/// A pipe that also writes and reads whole byte strings.
struct Pipe : orvalen::plugin::testing::Pipe
{
    void put(const std::string &bytes) const
    {
        ASSERT_EQ(::write(write, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::string take(std::size_t size) const
    {
        std::string bytes(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            const ssize_t count = ::read(read, bytes.data() + got, size - got);
            if (count <= 0) {
                break;
            }
            got += std::size_t(count);
        }
        bytes.resize(got);
        return bytes;
    }
};

std::string lengthPrefix(std::uint32_t length)
{
    return {char(length & 0xFF),
            char(length >> 8 & 0xFF),
            char(length >> 16 & 0xFF),
            char(length >> 24 & 0xFF)};
}

} // namespace

TEST(FrameChannel, ReadsFramesBackToBackAndEndsCleanly)
{
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    in.put(lengthPrefix(3) + "abc" + lengthPrefix(5) + "hello");
    in.closeWrite();

    auto first = channel.read();
    EXPECT_EQ(first.status, Status::Frame);
    EXPECT_EQ(first.body.view(), "abc");
    auto second = channel.read();
    EXPECT_EQ(second.status, Status::Frame);
    EXPECT_EQ(second.body.view(), "hello");
    EXPECT_EQ(channel.read().status, Status::End);
}

TEST(FrameChannel, ClassifiesLengthsAndCutInput)
{
    struct Case
    {
        std::string input;
        Status expected;
    };

    const Case cases[] = {
        {lengthPrefix(0), Status::EndMarker},
        {lengthPrefix(1) + "x", Status::EndMarker},
        {lengthPrefix(2) + "{}", Status::EndMarker},
        {lengthPrefix(FrameChannel::maxFrameLength + 1), Status::TooLong},
        {lengthPrefix(0xFFFFFFFFu), Status::TooLong},
        {lengthPrefix(0xFFFFFFFFu) + "0123456789", Status::TooLong},
        {lengthPrefix(FrameChannel::maxFrameLength) + "0123456789", Status::Truncated},
        {std::string("\x05\x00", 2), Status::Truncated},
        {lengthPrefix(10) + "short", Status::Truncated},
        {"", Status::End},
    };
    for (const auto &c : cases) {
        Pipe in;
        Pipe out;
        FrameChannel channel(in.read, out.write);
        in.put(c.input);
        in.closeWrite();
        EXPECT_EQ(channel.read().status, c.expected) << c.input.size();
    }
}

TEST(FrameChannel, ALargeLengthWhoseBodyNeverComesIsTruncated)
{
    // The body is made at its announced size at once; the bytes that never come cost nothing
    // but the reads that wait for them.
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    in.put(lengthPrefix(FrameChannel::maxFrameLength) + "12345678");
    in.closeWrite();
    const auto frame = channel.read();
    EXPECT_EQ(frame.status, Status::Truncated);
    EXPECT_EQ(frame.length, FrameChannel::maxFrameLength);
    EXPECT_TRUE(frame.body.empty());
    EXPECT_EQ(channel.read().status, Status::End);
}

TEST(FrameChannel, ReadsAndCutsBodiesLargerThanItsFirstRoom)
{
    struct Case
    {
        std::size_t length; // announced
        std::size_t sent;   // body bytes written before the input ends
    };

    constexpr std::size_t mib = std::size_t(1) << 20;
    const Case cases[] = {
        {mib, mib},
        {mib + 1, mib + 1},
        {5 * mib + 7, 5 * mib + 7},
        {5 * mib + 7, 5 * mib + 6},
        {5 * mib + 7, 2 * mib},
        {3 * mib, mib},
    };
    for (const auto &c : cases) {
        std::string body(c.length, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) {
            body[i] = char(i * 7 + i / 4093);
        }
        Pipe in;
        Pipe out;
        FrameChannel channel(in.read, out.write);
        std::thread writer([&] {
            in.put(lengthPrefix(std::uint32_t(c.length)) + body.substr(0, c.sent));
            in.closeWrite();
        });
        const auto frame = channel.read();
        writer.join();
        if (c.sent == c.length) {
            EXPECT_EQ(frame.status, Status::Frame) << c.length;
            EXPECT_TRUE(frame.body.view() == body) << c.length;
            EXPECT_EQ(channel.read().status, Status::End);
        } else {
            EXPECT_EQ(frame.status, Status::Truncated) << c.length << " " << c.sent;
            EXPECT_TRUE(frame.body.empty());
        }
    }
}

TEST(FrameChannel, WakeEndsAReadThatWaitsForInput)
{
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    auto reading = std::async(std::launch::async, [&] { return channel.read().status; });
    ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    channel.wake();
    // Ends at once when woken; the bound only has to be out of reach of a loaded machine.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(reading.get(), Status::Interrupted);
    // Once woken, the channel stays interrupted even when input arrives.
    in.put(lengthPrefix(3) + "abc");
    EXPECT_EQ(channel.read().status, Status::Interrupted);
}

TEST(FrameChannel, WakeEndsAReadInsideABody)
{
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    in.put(lengthPrefix(100) + "partial");
    auto reading = std::async(std::launch::async, [&] { return channel.read(); });
    // The read is inside the body once it has taken every byte written so far.
    int unread = 1;
    while (reading.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout
           && ::ioctl(in.read, FIONREAD, &unread) == 0 && unread > 0) {}
    ASSERT_EQ(unread, 0);
    channel.wake();
    const auto frame = reading.get();
    EXPECT_EQ(frame.status, Status::Interrupted);
    EXPECT_TRUE(frame.body.empty());
}

TEST(FrameChannel, WritesLittleEndianFramesWholeFromConcurrentWriters)
{
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    // Larger than a pipe buffer, so writes are partial and must not interleave.
    const std::string a(300000, 'a');
    const std::string b(300000, 'b');
    auto reader = std::async(std::launch::async, [&] { return out.take(2 * (4 + a.size())); });
    std::thread first([&] { channel.write(a); });
    std::thread second([&] { channel.write(b); });
    first.join();
    second.join();
    const std::string bytes = reader.get();
    ASSERT_EQ(bytes.size(), 2 * (4 + a.size()));
    EXPECT_EQ(bytes.substr(0, 4), lengthPrefix(300000));
    const char firstBody = bytes[4];
    EXPECT_EQ(bytes.substr(4, a.size()), std::string(a.size(), firstBody));
    EXPECT_EQ(bytes.substr(4 + a.size(), 4), lengthPrefix(300000));
    EXPECT_EQ(bytes.substr(8 + a.size()), std::string(a.size(), firstBody == 'a' ? 'b' : 'a'));
}

TEST(FrameChannel, WriteToAClosedPeerThrows)
{
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    out.closeRead();
    FrameChannel channel(in.read, out.write);
    EXPECT_THROW(channel.write("{\"id\":\"x\"}"), std::system_error);
}

TEST(FrameChannel, WakeGivesUpAWriteThePeerDoesNotRead)
{
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    const int capacity = ::fcntl(out.write, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string body(std::size_t(capacity) * 4, 'x');
    auto writing = std::async(std::launch::async, [&] { channel.write(body); });
    // Blocked once the pipe is full and nobody reads.
    int queued = 0;
    while (writing.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout
           && ::ioctl(out.read, FIONREAD, &queued) == 0 && queued < capacity) {}
    ASSERT_EQ(queued, capacity);
    channel.wake();
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    try {
        writing.get();
        ADD_FAILURE() << "the write went on";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::operation_canceled) << error.what();
    }
    // The descriptor the channel was given keeps its own flags: others may share it.
    EXPECT_EQ(::fcntl(out.write, F_GETFL) & O_NONBLOCK, 0);
}

TEST(FrameChannel, AWokenChannelStillWritesWhatThePipeTakes)
{
    Pipe in;
    Pipe out;
    FrameChannel channel(in.read, out.write);
    channel.wake();
    channel.write("{\"id\":\"last\"}");
    EXPECT_EQ(out.take(4 + 13), lengthPrefix(13) + "{\"id\":\"last\"}");
}

namespace {

/// The lengths of every class of frame: empty, one byte, one below and one above each power
/// of two from 1 KiB to 64 MiB, the limit and one byte more.
std::vector<std::uint32_t> frameLengthClasses()
{
    std::vector<std::uint32_t> lengths = {0, 1};
    for (unsigned power = 10; power <= 26; ++power) {
        lengths.push_back((1u << power) - 1);
        lengths.push_back((1u << power) + 1);
    }
    // One above 64 MiB is one above the limit too.
    lengths.push_back(FrameChannel::maxFrameLength);
    std::sort(lengths.begin(), lengths.end());
    return lengths;
}

std::string patternOf(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = char(i * 13 + i / 4099);
    }
    return bytes;
}

class FrameLengths : public ::testing::TestWithParam<std::uint32_t>
{};

} // namespace

// Every length class reads as before: whole bodies come back byte for byte, a body cut by its
// last byte is truncated and takes nothing of the next read, the shortest lengths are end
// marks and a length past the limit is refused before any of its body is read.
TEST_P(FrameLengths, ReadWholeOrCutByOneByte)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::uint32_t length = GetParam();
    const std::string body =
        patternOf(std::min<std::size_t>(length, FrameChannel::maxFrameLength + 1));
    for (const bool cut : {false, true}) {
        Pipe in;
        Pipe out;
        FrameChannel channel(in.read, out.write);
        const std::size_t sent = cut && length > 0 ? length - 1 : length;
        std::thread writer([&] {
            in.put(lengthPrefix(length));
            if (sent > 0) {
                std::size_t done = 0;
                while (done < sent) {
                    const ssize_t count = ::write(in.write, body.data() + done, sent - done);
                    if (count <= 0) {
                        break;
                    }
                    done += std::size_t(count);
                }
            }
            in.closeWrite();
        });
        const auto frame = channel.read();
        Status next = Status::End;
        if (length > 2 && length <= FrameChannel::maxFrameLength) {
            next = channel.read().status;
        }
        // A refused or ended frame leaves its body unread: let the writer finish.
        in.closeRead();
        writer.join();

        EXPECT_EQ(frame.length, length) << cut;
        if (length <= 2) {
            EXPECT_EQ(frame.status, Status::EndMarker) << cut;
        } else if (length > FrameChannel::maxFrameLength) {
            EXPECT_EQ(frame.status, Status::TooLong) << cut;
        } else if (cut) {
            EXPECT_EQ(frame.status, Status::Truncated);
            EXPECT_TRUE(frame.body.empty());
            EXPECT_EQ(next, Status::End);
        } else {
            EXPECT_EQ(frame.status, Status::Frame);
            EXPECT_TRUE(frame.body.view() == body);
            EXPECT_EQ(next, Status::End);
        }
        EXPECT_TRUE(frame.status == Status::Frame || frame.body.empty()) << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass,
                         FrameLengths,
                         ::testing::ValuesIn(frameLengthClasses()),
                         [](const ::testing::TestParamInfo<std::uint32_t> &info) {
                             return "Length" + std::to_string(info.param);
                         });

// A part of a body moved out in steps arrives whole, wherever it lies in the body and however
// its length falls on the steps; a text from elsewhere is appended as it is.
TEST(FrameBody, MovedPartsArriveWhole)
{
    constexpr std::size_t mib = std::size_t(1) << 20;
    const std::string pattern = patternOf(9 * mib + 77);

    const struct
    {
        std::size_t offset;
        std::size_t size;
    } cases[] = {{0, 0},
                 {5, 1},
                 {0, pattern.size()},
                 {4096, mib},
                 {13, 2 * mib + 1},
                 {1, 3 * mib},
                 {4095, 4 * mib},
                 {17, 5 * mib + 3}};

    for (const auto &c : cases) {
        orvalen::plugin::module::FrameBody body(pattern.size());
        std::copy(pattern.begin(), pattern.end(), body.data());
        std::string out = "head:";
        body.moveInto(std::string_view(body.data() + c.offset, c.size), out);
        EXPECT_TRUE(out == "head:" + pattern.substr(c.offset, c.size)) << c.offset << " " << c.size;
        EXPECT_EQ(body.data()[body.size()], '\0');
    }
    orvalen::plugin::module::FrameBody body(10);
    std::string out;
    body.moveInto("elsewhere", out);
    EXPECT_EQ(out, "elsewhere");
}
