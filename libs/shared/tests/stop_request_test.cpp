#include "shared/stop_request.h"

#include "shared/exception.h"

#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace orvalen::plugin;

// Work asked to stop raises "cancelled" at its next block; other threads, and a thread that
// was never asked, go on. Qt threads and plain ones (the transport's worker) alike.
TEST(StopRequest, OnlyTheThreadAskedToStopIsCancelled)
{
    EXPECT_FALSE(stopRequested());
    EXPECT_NO_THROW(stopIfRequested());

    for (const bool qtThread : {true, false}) {
        int code = 0;
        bool before = true;
        const auto work = [&] {
            before = stopRequested();
            QThread::currentThread()->requestInterruption();
            try {
                stopIfRequested();
            } catch (const exception::ApplicationException &error) {
                code = error.code().value();
            }
        };
        if (qtThread) {
            const std::unique_ptr<QThread> thread(QThread::create(work));
            thread->start();
            thread->wait();
        } else {
            std::thread(work).join();
        }
        EXPECT_FALSE(before) << qtThread;
        EXPECT_EQ(code, 20003) << qtThread;
        EXPECT_FALSE(stopRequested()) << "the test's own thread, after " << qtThread;
    }
}
