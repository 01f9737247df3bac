/*
 * Checks that the outcome of a pool task can end a dialog that is waiting in `exec`. `startEnding`
 * binds a worker to the dialog, and the worker's handlers turn a result or an exception into the
 * code that `exec` returns. One test runs tasks that simply return or throw; the other runs a task
 * that asks for a PIN while the outer dialog is open.
 */
#include "dialog_testing.h"
#include "shared/exception.h"
#include "ui/dialog.h"
#include "ui/show_pin_dialog.h"
#include "ui/worker.h"

#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;
using namespace orvalen::plugin::ui::fixtures;

namespace {

// The exec code that reports a task's exception: minus its error code, -1 for others.
int codeOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const exception::Exception &e) {
        // An error code of 20006 becomes -20006, which cannot collide with the results, reported
        // as 100 or more for a task that returns zero or above.
        return -e.code().value();
    } catch (...) {
        return -1;
    }
}

// Starts `task` on the pool with `dialog` as context; its outcome ends the dialog on the
// GUI thread: 100 plus the result, or `codeOf` the error.
void startEnding(Dialog &dialog, boost::function<int()> task, std::atomic<bool> &onGuiThread)
{
    auto *worker = new Worker<int>(&dialog, std::move(task));
    worker->addResultHandler([&dialog, &onGuiThread](const int &result) {
        // Stored before `done`, because the test reads the flag as soon as `exec` returns.
        onGuiThread = QThread::currentThread() == qApp->thread();
        dialog.done(100 + result);
    });
    worker->setErrorHandler([&dialog, &onGuiThread](const std::exception_ptr &error) {
        onGuiThread = QThread::currentThread() == qApp->thread();
        dialog.done(codeOf(error));
    });
    worker->start();
}

} // namespace

TEST(WorkerAndDialog, OutcomesReachADialogWaitingInItsLoopOnTheGuiThread)
{
    struct Case
    {
        const char *name;
        boost::function<int()> task;
        int code;
    };

    const Case cases[] = {
        {"result", [] { return 7; }, 107},
        {"application error",
         []() -> int { throw exception::ApplicationException(20006); },
         -20006},
        {"foreign error", []() -> int { throw std::logic_error("no"); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog;
        std::atomic<bool> onGuiThread{false};
        // Starting before `exec` is sound: the worker reports through a queued call on this
        // thread, so `done` cannot run until the loop below is processing events.
        startEnding(dialog, c.task, onGuiThread);
        EXPECT_EQ(dialog.exec(), c.code);
        EXPECT_TRUE(onGuiThread);
    }
}

TEST(WorkerAndDialog, APoolTaskAsksForAPinOnTopOfAnOpenDialog)
{
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        int code;
    };

    const Step typeCorrect = [](PinDialog *dialog) {
        PinWidgets(dialog).edit->setText("1234");
        return true;
    };
    const Step pressOk = [](PinDialog *dialog) {
        PinWidgets(dialog).ok->click();
        return true;
    };
    const Step pressCancel = [](PinDialog *dialog) {
        PinWidgets(dialog).cancel->click();
        return true;
    };
    // 100 means that `showPinDialog` returned 0; -20003 means that it threw error 20003 inside the
    // task, which the worker carried to the error handler.
    const Case cases[] = {
        {"accepted PIN", {typeCorrect, pressOk}, 100},
        {"cancelled PIN", {pressCancel}, -20003},
    };
    useOwnEdition();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestSession session;
        auto handle = std::make_shared<FakeHandle>();
        handle->owner = session.session;
        Dialog signing;
        std::atomic<bool> onGuiThread{false};
        // The lambda holds its own share of the handle, so the handle lasts as long as the task
        // does.
        startEnding(
            signing, [handle] { return showPinDialog(handle); }, onGuiThread);
        Person person(c.steps);
        EXPECT_EQ(signing.exec(), c.code);
        EXPECT_TRUE(onGuiThread);
        EXPECT_TRUE(person.finished());
        EXPECT_EQ(person.dialogsSeen(), 1);
        EXPECT_TRUE(handle->onGuiThread);
    }
}
