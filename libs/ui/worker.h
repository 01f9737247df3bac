#pragma once

#include "shared/thread_handover.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <boost/function.hpp>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvalen::plugin {

namespace detail {

/// The task's outcome: the value it returned, or nothing for a `void` task.
template <class T>
struct WorkerOutcome
{
    using ResultHandler = boost::function<void(const T &)>;

    T result{};

    template <class Task>
    void produce(Task &task)
    {
        result = task();
    }

    void deliver(const ResultHandler &handler) const { handler(result); }
};

template <>
struct WorkerOutcome<void>
{
    using ResultHandler = boost::function<void()>;

    template <class Task>
    void produce(Task &task)
    {
        task();
    }

    void deliver(const ResultHandler &handler) const { handler(); }
};

} // namespace detail

/// Runs one task on the global thread pool and reports its outcome on the thread of a
/// context object, through result, error and finished handlers.
///
/// Made with `new` on the context's thread, given its handlers, then `start()`ed once; from
/// then on it owns itself and deletes itself after reporting. When the context object is
/// destroyed before the task ends, no handler runs at all and the worker still frees itself.
/// The task runs on a pool thread and must touch no widget; whatever it reads from the
/// context must stay valid until it returns.
template <class T>
class Worker final : public QObject
{
public:
    using Task = boost::function<T()>;
    using ResultHandler = typename detail::WorkerOutcome<T>::ResultHandler;
    using ErrorHandler = boost::function<void(const std::exception_ptr &)>;
    using FinishedHandler = boost::function<void()>;

    Worker(QObject *context, Task task)
        : QObject(nullptr)
        , context(context)
        , task(std::move(task))
    {
        // The report is a queued call on this object, which lives on the thread that made
        // it (the context's); a dead context is noticed there, so the worker is freed even
        // when nobody is left to be told.
        QObject::connect(
            &watcher,
            &QFutureWatcher<void>::finished,
            this,
            [this] { report(); },
            Qt::QueuedConnection);
    }

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    ~Worker() override { watcher.disconnect(); }

    /// Adds a handler for a task that returned normally; handlers run in the order added.
    void addResultHandler(ResultHandler handler) { resultHandlers.push_back(std::move(handler)); }

    /// Sets the handler that receives the task's exception.
    void setErrorHandler(ErrorHandler handler) { errorHandler = std::move(handler); }

    /// Sets the handler that runs last, after success or failure.
    void setFinishedHandler(FinishedHandler handler) { finishedHandler = std::move(handler); }

    /// Queues the task on the global pool. Call once.
    void start()
    {
        // The pool's queue, guarded inside Qt, orders the handlers and task set so far
        // before `run`.
        thread_handover::release(this);
        watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [this] { run(); }));
    }

private:
    // On a pool thread: the outcome is written before the future reports finished and read
    // by `report` only after the watcher's signal, which orders the two.
    void run() noexcept
    {
        thread_handover::acquire(this);
        try {
            if (task.empty()) {
                throw std::bad_function_call();
            }
            outcome.produce(task);
        } catch (...) {
            error = std::current_exception();
        }
        // The future's finished report and the watcher's queued signal order the outcome
        // before `report`.
        thread_handover::release(this);
    }

    // On the context's thread. Nothing a handler throws reaches Qt's event loop: a throwing
    // result handler hands its exception to the error handler (the later result handlers
    // are skipped), a throwing error handler is dropped, and the finished handler runs in
    // every case. Deletion is scheduled first, so no failure keeps the worker alive.
    void report() noexcept
    {
        thread_handover::acquire(this);
        deleteLater();
        if (context.isNull()) {
            return;
        }
        std::exception_ptr failure = error;
        if (!failure) {
            try {
                for (const auto &handler : resultHandlers) {
                    if (handler) {
                        outcome.deliver(handler);
                    }
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure && errorHandler) {
            try {
                errorHandler(failure);
            } catch (...) {
                // The error handler's own failure has nobody left to go to.
            }
        }
        if (finishedHandler) {
            try {
                finishedHandler();
            } catch (...) {
                // As above: the end is reported once, whatever the handler does.
            }
        }
    }

    QPointer<QObject> context;
    QFutureWatcher<void> watcher;
    Task task;
    std::vector<ResultHandler> resultHandlers;
    ErrorHandler errorHandler;
    FinishedHandler finishedHandler;
    std::exception_ptr error;
    detail::WorkerOutcome<T> outcome;
};

} // namespace orvalen::plugin
