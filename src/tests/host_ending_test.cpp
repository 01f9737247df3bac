// What tells the host to end: the signals of a browser, the tray and a terminal, and a
// browser that has closed both pipes.
#include "src/peer_watcher.h"
#include "src/termination_handler.h"
#include "testing/pipe.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

using namespace orvalen::plugin;

namespace {

// A safety net only: each wait ends as soon as its effect is seen.
constexpr qint64 kDeadlineMs = 120000;

bool spinUntil(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < kDeadlineMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

} // namespace

TEST(TerminationHandler, EachEndingSignalIsReportedOnTheEventLoopAndTheDefaultComesBack)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        {
            TerminationHandler handler;
            int reported = 0;
            QObject::connect(
                &handler, &TerminationHandler::terminationRequested, [&] { ++reported; });
            // With the handler in place the process lives on.
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_TRUE(spinUntil([&] { return reported > 0; }));
            EXPECT_EQ(reported, 1);
        }

        struct sigaction current
        {};

        ASSERT_EQ(::sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL);
    }
}

TEST(PeerWatcher, ReportsOnceBothPipesAreClosedWhicheverFirst)
{
    for (const bool inputFirst : {true, false}) {
        SCOPED_TRACE(inputFirst ? "standard input closed first" : "the output closed first");
        orvalen::plugin::testing::Pipe input;
        orvalen::plugin::testing::Pipe output;
        // Unread bytes at standard input are no reason to stay.
        ASSERT_EQ(::write(input.write, "1234", 4), 4);
        int reported = 0;
        PeerWatcher watcher(input.read, output.write);
        QObject::connect(&watcher, &PeerWatcher::peerGone, [&] { ++reported; });
        if (inputFirst) {
            input.closeWrite();
        } else {
            output.closeRead();
        }
        // One pipe closed: the other end is still there.
        QCoreApplication::processEvents();
        EXPECT_EQ(reported, 0);
        if (inputFirst) {
            output.closeRead();
        } else {
            input.closeWrite();
        }
        EXPECT_TRUE(spinUntil([&] { return reported > 0; }));
        EXPECT_EQ(reported, 1);
    }
}

TEST(PeerWatcher, EndsQuietlyWhileBothPipesAreOpen)
{
    orvalen::plugin::testing::Pipe input;
    orvalen::plugin::testing::Pipe output;
    int reported = 0;
    {
        PeerWatcher watcher(input.read, output.write);
        QObject::connect(&watcher, &PeerWatcher::peerGone, [&] { ++reported; });
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(reported, 0);
}
