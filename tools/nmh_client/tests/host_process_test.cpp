/*
 * Tests the class that starts a host as a child process, talks to it through its standard streams
 * and collects its end. The pass-through program serves as a host that returns frames, and small
 * system programs serve for signals, environment and start failures. The usual order is to send,
 * read, close the input and then wait, since the pass-through ends when its input does. The last
 * test joins the parts: a reply cut into chunks has to come back through the child as one message.
 */
#include "nmh_client/host_process.h"

#include "session/reply_cutter.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

using namespace orvalen::plugin;
using client::HostProcess;
using namespace std::chrono_literals;

namespace {

const char *const passthrough = NMH_PASSTHROUGH_PROGRAM;
// Each wait ends as soon as the child has answered or ended; it is long, so that a loaded
// machine never runs it out.
constexpr auto kPatience = 120s;

// Only the id and the result differ between tests; the other fields come from the template or are
// fixed here.
format::Message message(const std::string &id, std::string result = {})
{
    format::Message message = format::messageTemplate;
    message.id = id;
    message.module.type = "system";
    message.method.type = "echo";
    message.method.result = std::move(result);
    return message;
}

} // namespace

TEST(HostProcess, FramesComeBackFromThePassThroughAndItEndsAtTheEndOfInput)
{
    HostProcess host(passthrough, {});
    // The second body is larger than a Linux pipe holds by default, so it cannot cross in a single
    // write and read.
    const std::string bodies[] = {"{\"first\":1}", std::string(200000, 'b'), "xyz"};
    for (const auto &body : bodies) {
        host.sendFrame(body, kPatience);
        const auto got = host.readFrame(kPatience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == body);
    }
    host.send(message("m1"), kPatience);
    const auto echoed = host.readMessage(kPatience);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->id, "m1");

    // Needed before the wait: the pass-through goes on reading until its input ends, so wait()
    // would otherwise run out and the status would show a timeout.
    host.closeInput();
    const auto status = host.wait(kPatience);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(status.timedOut);
    // The output can still be read after the child has been waited for; here it is at its end,
    // with no frame and no bytes left.
    EXPECT_FALSE(host.readFrame(1s));
    EXPECT_EQ(host.readRemaining(1s), "");
    EXPECT_EQ(host.stderrText(), "");
    // Each frame came back with its length and body unchanged, so the totals match in both
    // directions.
    EXPECT_EQ(host.bytesSent(), host.bytesReceived());
}

TEST(HostProcess, AFrameOfTwoBytesEndsThePassThroughWithNothingWritten)
{
    HostProcess host(passthrough, {});
    host.sendFrame("{}", kPatience);
    // The input is still open here: the two-byte frame by itself makes the program end, with code
    // 0.
    const auto status = host.wait(kPatience);
    EXPECT_EQ(status.shellCode(), 0);
    EXPECT_EQ(host.readRemaining(1s), "");
}

TEST(HostProcess, StandardErrorAndTheExitCodeOfAFailureAreKept)
{
    HostProcess host(passthrough, {});
    // The length announces 16 bytes but only three follow before the input closes, so the program
    // fails in the middle of a frame.
    host.sendRaw(std::string("\x10\0\0\0abc", 7), kPatience);
    host.closeInput();
    const auto status = host.wait(kPatience);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(host.stderrText().find("nmh-passthrough: stream ended inside a frame of 16 bytes"),
              std::string::npos)
        << host.stderrText();
}

TEST(HostProcess, PeakResidentSizeFollowsWhatTheChildHeld)
{
    const std::size_t payload = 32u << 20;
    HostProcess small(passthrough, {});
    small.sendFrame("{\"small\":1}", kPatience);
    ASSERT_TRUE(small.readFrame(kPatience));
    // Read while the child still runs, after its reply has come, so the frame has already been
    // through its memory. It has to be taken before the input is closed, because an ended child
    // gives 0.
    const long smallNow = small.peakRssNowKiB();
    small.closeInput();
    const auto smallStatus = small.wait(kPatience);

    HostProcess big(passthrough, {});
    big.sendFrame(std::string(payload, 'p'), kPatience);
    const auto got = big.readFrame(kPatience);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), payload);
    const long bigNow = big.peakRssNowKiB();
    big.closeInput();
    const auto bigStatus = big.wait(kPatience);

    // 32 MiB are 32768 KiB, the unit of the measured values.
    const long payloadKiB = static_cast<long>(payload / 1024);
    // The small child is the baseline: what any run of the program holds (much more under a
    // sanitizer's runtime). Only the big one held the payload on top of that, so a reader
    // that made payload-sized room for every frame would show no difference.
    EXPECT_GT(smallNow, 0);
    // At least three quarters of the payload, 24576 KiB, must show as the difference; the rest is
    // slack for memory that the two children use differently.
    EXPECT_GE(bigNow - smallNow, payloadKiB * 3 / 4) << "small " << smallNow << ", big " << bigNow;
    EXPECT_GE(bigNow, payloadKiB);
    EXPECT_GE(bigStatus.peakRssKiB, payloadKiB);
    EXPECT_GT(smallStatus.peakRssKiB, 0);
    // The figures kept in the exit status must show the gap too, here with a margin of half the
    // payload, 16384 KiB.
    EXPECT_LT(smallStatus.peakRssKiB, bigStatus.peakRssKiB - payloadKiB / 2);
    EXPECT_EQ(big.peakRssNowKiB(), 0) << "nothing to measure after the end";
}

TEST(HostProcess, AChildThatDoesNotEndIsKilledWhenTheWaitRunsOut)
{
    HostProcess host("/bin/sleep", {"30"});
    const auto started = std::chrono::steady_clock::now();
    const auto status = host.wait(200ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 200ms);
    // Well under the 30 seconds of the sleep, so the child was ended by the kill and did not
    // finish by itself.
    EXPECT_LT(waited, 20s);
    EXPECT_TRUE(status.timedOut);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGKILL);
    // The shell's convention for a death by signal: SIGKILL is 9 on Linux, which gives 137.
    EXPECT_EQ(status.shellCode(), 128 + SIGKILL);
    EXPECT_EQ(host.wait(0ms).signal, SIGKILL) << "the status is kept";
}

TEST(HostProcess, SignalsReachTheChildAndTheDestructorReapsARunningOne)
{
    {
        HostProcess host("/bin/sleep", {"30"});
        host.signal(SIGTERM);
        const auto status = host.wait(kPatience);
        // Without this check, a child that ignored the signal and was killed at the end of the
        // wait would be harder to tell apart.
        EXPECT_FALSE(status.timedOut);
        EXPECT_EQ(status.signal, SIGTERM);
    }
    pid_t pid = -1;
    {
        HostProcess host("/bin/sleep", {"30"});
        // Kept outside the inner scope, because the process is looked up again after its
        // HostProcess is gone.
        pid = host.pid();
        // Signal 0 sends nothing and only asks whether the process exists, so the child is known
        // to run before the destructor gets to work.
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "killed and reaped, not a zombie";
}

TEST(HostProcess, TheEnvironmentAndWorkingDirectoryAreThoseAsked)
{
    ::setenv("NMH_CLIENT_DROPPED", "1", 1);
    HostProcess::Options options;
    options.program = "/usr/bin/env";
    options.environment = {{"NMH_CLIENT_VALUE", "a b;c"}};
    // The variable was set in this process just above, so the child would inherit it if it were
    // not removed.
    options.unsetEnvironment = {"NMH_CLIENT_DROPPED"};
    HostProcess host(options);
    // env prints its variables and ends without reading input, so the output can be read to its
    // end before the wait.
    const std::string output = host.readRemaining(kPatience);
    // The newlines on both sides pin down the whole line: the space and the semicolon must arrive
    // as they are, with nothing split or cut off.
    EXPECT_NE(output.find("\nNMH_CLIENT_VALUE=a b;c\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("NMH_CLIENT_DROPPED"), std::string::npos);
    EXPECT_EQ(host.wait(kPatience).shellCode(), 0);
    ::unsetenv("NMH_CLIENT_DROPPED");

    HostProcess::Options where;
    where.program = "/bin/pwd";
    where.workingDirectory = "/usr";
    HostProcess pwd(where);
    EXPECT_EQ(pwd.readRemaining(kPatience), "/usr\n");
}

TEST(HostProcess, AProgramThatCannotStartIsASystemError)
{
    // The failure has to surface in the constructor, so the caller never holds an object without a
    // child.
    EXPECT_THROW(HostProcess("/nonexistent/plugin", {}), std::system_error);
}

TEST(HostProcess, AChunkedReplyIsReadBackWhole)
{
    const ReplyCutter cutter;
    std::string result;
    // Quotes and newlines grow when escaped in JSON, and the Cyrillic letters take two bytes each,
    // so a careless cut could fall inside an escape or a character.
    while (result.size() < (5u << 20)) {
        result += "Ответ \"с\" экранами\n";
    }
    const auto reply = boost::make_shared<format::Message>(message("r1", result));
    const auto parts = cutter.splitIntoChunks(reply);
    // Makes sure the reply really is cut into several chunks; in a single frame it would not
    // exercise the joining.
    ASSERT_GT(parts.size(), 4u);

    // The pass-through sends every chunk back, as the host would send them; one thread
    // writes while this one reads, as a browser does.
    HostProcess host(passthrough, {});
    // Sending everything first could lock up: with nobody reading, the child's output pipe fills,
    // the child stops taking input, and then the sender blocks as well.
    std::thread writer([&] {
        for (const auto &part : parts) {
            host.send(*part, kPatience);
        }
    });
    const auto whole = host.readReply(kPatience);
    writer.join();
    ASSERT_TRUE(whole);
    // The statistics cover all the chunks of the reply, not just the last one to arrive.
    EXPECT_EQ(whole->frames, parts.size());
    EXPECT_LE(whole->largestFrame, ReplyCutter::maxFrameSize);
    EXPECT_TRUE(whole->framesAreUtf8);
    // Comparing the JSON covers all that is serialized, so the chunk numbers must be gone from the
    // joined message as well as the result being complete.
    EXPECT_TRUE(format::to_json(whole->message) == format::to_json(*reply));
    host.closeInput();
    // With the input closed and the one reply taken, the stream ends cleanly, which gives no reply
    // instead of an error.
    EXPECT_FALSE(host.readReply(kPatience));
    EXPECT_EQ(host.wait(kPatience).shellCode(), 0);
}
