/*
 * Pins down what a `Worker` promises its callers: which handlers run, in what order, on which
 * thread, and when the worker frees itself. Each test gives a worker its handlers, starts it and
 * pumps events on the test's own thread, where the queued report is delivered. A `QPointer` to the
 * worker turns null once it is deleted, which marks the end of all reporting, so the recorded
 * calls are compared only after that.
 */
#include "ui/worker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvalen::plugin;

namespace {

// Runs the event loop (deferred deletions included) until `done` holds or 5 s pass.
template <class Done>
bool spinUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        // Delivers the worker's queued report, waiting at most 10 ms for events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // With no `exec` running, `processEvents` leaves deferred deletions in the queue, so
        // without this line a worker would never go away and each wait for its deletion would time
        // out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    // Asked once more, so a condition met during the last pass still counts after the time has run
    // out.
    return done();
}

} // namespace

TEST(Worker, ThrowingTaskReachesErrorThenFinishedThenIsDeleted)
{
    QObject context;
    std::vector<std::string> calls;
    // The return type is spelled out because a body that only throws would be deduced as `void`,
    // which does not fit a task returning `int`.
    auto *worker = new Worker<int>(&context, []() -> int { throw std::runtime_error("boom"); });
    QPointer<QObject> alive(worker);
    worker->addResultHandler([&](const int &) { calls.push_back("result"); });
    worker->setErrorHandler([&](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::runtime_error &e) {
            calls.push_back(std::string("error:") + e.what());
        }
        // The report schedules the deletion before it calls any handler, but the deletion itself
        // waits for a later event, so the worker must still exist here.
        EXPECT_FALSE(alive.isNull());
    });
    worker->setFinishedHandler([&] {
        calls.push_back("finished");
        EXPECT_FALSE(alive.isNull());
    });
    worker->start();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"error:boom", "finished"}));
}

TEST(Worker, ThrowingTaskWithoutErrorHandlerOnlyFinishes)
{
    QObject context;
    std::vector<std::string> calls;
    // An `int` is thrown to show that the worker also captures exceptions not derived from
    // `std::exception`.
    auto *worker = new Worker<int>(&context, []() -> int { throw 42; });
    QPointer<QObject> alive(worker);
    worker->addResultHandler([&](const int &) { calls.push_back("result"); });
    worker->setFinishedHandler([&] { calls.push_back("finished"); });
    worker->start();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"finished"}));
}

TEST(Worker, ResultHandlersRunInOrderOnTheContextThreadWithOneResult)
{
    QObject context;
    std::vector<std::string> calls;
    std::atomic<QThread *> taskThread{nullptr};
    auto *worker = new Worker<std::set<long long>>(&context, [&] {
        taskThread = QThread::currentThread();
        return std::set<long long>{3, 1, 2};
    });
    QPointer<QObject> alive(worker);
    const std::set<long long> *firstSeen = nullptr;
    worker->addResultHandler([&](const std::set<long long> &pids) {
        EXPECT_EQ(QThread::currentThread(), context.thread());
        firstSeen = &pids;
        calls.push_back("first:" + std::to_string(pids.size()));
    });
    worker->addResultHandler([&](const std::set<long long> &pids) {
        // Equal addresses show that both handlers get a reference to the one stored result, not a
        // copy each.
        EXPECT_EQ(&pids, firstSeen);
        calls.push_back("second:" + std::to_string(*pids.begin()));
    });
    worker->setErrorHandler([&](const std::exception_ptr &) { calls.push_back("error"); });
    worker->setFinishedHandler([&] { calls.push_back("finished"); });
    worker->start();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    // The set orders 3, 1, 2 as 1, 2, 3, so its size is 3 and its first element is 1.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:3", "second:1", "finished"}));
    EXPECT_NE(taskThread.load(), QThread::currentThread());
}

TEST(Worker, VoidTaskCallsArgumentlessResultHandlers)
{
    QObject context;
    std::vector<std::string> calls;
    // A plain `bool` is enough: the pool thread writes it before the future finishes, and the test
    // reads it after the report that follows.
    bool ran = false;
    auto *worker = new Worker<void>(&context, [&] { ran = true; });
    QPointer<QObject> alive(worker);
    worker->addResultHandler([&] { calls.push_back("result"); });
    worker->setFinishedHandler([&] { calls.push_back("finished"); });
    worker->start();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(calls, (std::vector<std::string>{"result", "finished"}));
}

TEST(Worker, EmptyTaskReportsBadFunctionCall)
{
    QObject context;
    bool badCall = false;
    // A default-constructed task is empty. The worker tests for that and throws
    // `std::bad_function_call` itself; Boost's own exception for an empty call is a different
    // type, which the catch below would not match.
    auto *worker = new Worker<std::string>(&context, Worker<std::string>::Task());
    QPointer<QObject> alive(worker);
    worker->setErrorHandler([&](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_function_call &) {
            badCall = true;
        }
    });
    worker->start();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(badCall);
}

TEST(Worker, WithoutHandlersRunsAndDeletesItself)
{
    QObject context;
    std::atomic<bool> ran{false};
    auto *worker = new Worker<int>(&context, [&] {
        ran = true;
        return 1;
    });
    QPointer<QObject> alive(worker);
    worker->start();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(ran);
}

TEST(Worker, ContextDestroyedWhileTaskRunsRunsNoHandlerAndFreesTheWorker)
{
    auto context = std::make_unique<QObject>();
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    int handlers = 0;
    auto *worker = new Worker<int>(context.get(), [&] {
        started = true;
        // Holds the task open on the pool thread, so that the test decides when it ends.
        while (!release) {
            QThread::msleep(1);
        }
        return 7;
    });
    QPointer<QObject> alive(worker);
    worker->addResultHandler([&](const int &) { ++handlers; });
    worker->setErrorHandler([&](const std::exception_ptr &) { ++handlers; });
    worker->setFinishedHandler([&] { ++handlers; });
    worker->start();
    // Without this wait the context could be destroyed before the task had begun, which is a
    // different case.
    ASSERT_TRUE(spinUntil([&] { return started.load(); }));
    // The context must go before `release` is set, so that it dies while the task is certainly
    // still running. The report then finds its pointer to the context null and returns after
    // scheduling the deletion.
    context.reset();
    release = true;
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(handlers, 0);
}
