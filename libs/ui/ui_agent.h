#pragma once

#include "shared/exception.h"
#include "shared/thread_handover.h"
#include "ui/fonts.h"
#include "ui/pending_dialogs.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <boost/throw_exception.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace orvalen::plugin::ui::qt {

/// Runs one dialog on the GUI thread for a thread that must not touch widgets, and hands
/// its outcome back: the worker calls `run`, which posts the agent to the GUI thread and
/// sleeps until the dialog has ended there; a dialog that was not accepted comes back as the
/// exception stored for it, raised on the worker. A worker whose thread was asked to stop
/// (`QThread::requestInterruption`), and every worker once the host ends
/// (`PendingDialogs::endAll`), is answered 20003: without a dialog when that came first, and
/// once its dialog ends, whatever the answer, when it came while the dialog was open.
///
/// Each instance defines `runDialog()` (the GUI side: build the dialog from `params`, run it
/// unless nobody can answer (`personAvailable()`), and set `outcome`) and its worker-side
/// entry point. Never call
/// `run` on the GUI thread: the GUI thread must stay free to deliver the work. Several
/// workers may wait at once; a later dialog then runs inside the earlier one's loop.
template <class Dialog, class Params>
class UiAgent final : public QObject
{
public:
    /// The type of the posted event that carries the work.
    static constexpr QEvent::Type eventType = static_cast<QEvent::Type>(1000);

    /// What the GUI side leaves for the worker. Written only by the GUI thread before the
    /// release and read only by the worker after the acquire, which orders the accesses.
    /// Shared, so that the worker never touches the agent, which the GUI thread deletes.
    struct Outcome
    {
        std::exception_ptr error;
        QString result;
        QSemaphore semaphore{0};
    };

    /// Runs the dialog for `params` on the GUI thread and waits for it. Returns the outcome's
    /// result text; raises the stored exception. ApplicationException 20001 when there is no
    /// application or when called on the GUI thread itself (which would wait forever);
    /// 20003 when the application quits before the dialog started, or has quit already, and
    /// when the calling thread is asked to stop.
    static QString run(Params params)
    {
        QCoreApplication *application = QCoreApplication::instance();
        if (!application || QThread::currentThread() == application->thread()) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20001));
        }
        // A worker asked to stop (the host is ending) gets no dialog.
        if (QThread::currentThread()->isInterruptionRequested()) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
        }
        auto *agent = new UiAgent(std::move(params), QThread::currentThread());
        const std::shared_ptr<Outcome> outcome = agent->outcome;
        // A request the quitting application will never serve is cancelled, now or when
        // the application quits before it started.
        const bool registered = PendingDialogs::add(agent, [outcome] {
            outcome->error = cancelledError();
            // The semaphore orders the error before the worker's acquire.
            thread_handover::release(outcome.get());
            outcome->semaphore.release();
        });
        if (!registered) {
            delete agent;
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
        }
        agent->moveToThread(application->thread());
        auto *request = new QEvent(eventType);
        // The posted event orders the agent and its request before the GUI side's `event`.
        thread_handover::release(agent);
        QCoreApplication::postEvent(agent, request, Qt::NormalEventPriority);
        outcome->semaphore.acquire();
        thread_handover::acquire(outcome.get());
        // Taken out rather than shared: the GUI thread frees the agent's copy of the outcome
        // later, and the exception's own count, kept inside the C++ runtime, must not be all
        // that parts the two threads' uses of it.
        if (std::exception_ptr error = std::move(outcome->error)) {
            std::rethrow_exception(std::move(error));
        }
        return std::move(outcome->result);
    }

    UiAgent(const UiAgent &) = delete;
    UiAgent &operator=(const UiAgent &) = delete;

    ~UiAgent() override = default;

    /// The GUI side: runs the dialog, stores what the worker must see, releases the worker.
    bool event(QEvent *event) override
    {
        thread_handover::acquire(this);
        if (event->type() != eventType) {
            return QObject::event(event);
        }
        // Answered already: the application quit before the GUI thread came to it.
        if (!PendingDialogs::take(this)) {
            deleteLater();
            return true;
        }
        bool accepted = false;
        try {
            // A worker asked to stop meanwhile, or a host that is ending, shows nothing.
            if (!stopRequested()) {
                ensureFonts();
                accepted = runDialog();
            }
        } catch (...) {
            outcome->error = std::current_exception();
            accepted = false;
        }
        // A dialog that ends after its worker was asked to stop is cancelled, whatever it was
        // answered: nothing is done for a browser that asked the host to end.
        if (stopRequested()) {
            outcome->error = cancelledError();
            accepted = false;
        }
        // The agent is the GUI thread's to free; the worker only keeps the outcome.
        deleteLater();
        // The semaphore orders the outcome before the worker's acquire.
        thread_handover::release(outcome.get());
        outcome->semaphore.release();
        return accepted;
    }

private:
    UiAgent(Params params, QThread *requester)
        : QObject(nullptr)
        , params(std::move(params))
        , outcome(std::make_shared<Outcome>())
        , requester(requester)
    {}

    static std::exception_ptr cancelledError()
    {
        try {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
        } catch (...) {
            return std::current_exception();
        }
    }

    // The worker's thread waits in `run` until the release, so it outlives this call; its
    // flag is atomic. On the GUI thread.
    bool stopRequested() const
    {
        return requester->isInterruptionRequested() || PendingDialogs::hostEnding();
    }

    // Defined by each instance: true when the dialog was accepted.
    bool runDialog();

    Params params;
    std::shared_ptr<Outcome> outcome;
    QThread *const requester;
};

} // namespace orvalen::plugin::ui::qt
