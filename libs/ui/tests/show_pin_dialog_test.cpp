/*
 * Calls showPinDialog from a worker thread, as its callers must, while the test's thread runs the
 * GUI loop. A Person, created before the worker starts, plays a list of Steps on the dialog that
 * appears; a step that returns false is tried again later, which is how steps wait. askFromWorker
 * turns the worker's return value or exception into an Outcome, and the tests compare it with the
 * handle's attempts, the session's cache and the log. Steps find the widgets afresh through
 * PinWidgets, since the dialog does not exist when the step lists are written.
 */
#include "ui/show_pin_dialog.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "dialog_testing.h"
#include "shared/exception.h"
#include "shared/last_error.h"
#include "testing/severity_log.h"
#include "ui/person_available.h"

#include <QKeyEvent>
#include <QTest>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;
using namespace orvalen::plugin::ui::fixtures;

namespace {

// What the worker saw: a returned status or the kind and code of what it caught.
struct Outcome
{
    // Kept apart from `result`, which stays at -1 after an exception; `kind` and `code` in turn
    // stay empty and zero after a normal return.
    bool returned = false;
    int result = -1;
    std::string kind;
    int code = 0;
};

// With `thread`, the worker's thread is put there first; with `stopFirst`, the worker's
// thread is asked to stop before it asks.
Outcome askFromWorker(const std::shared_ptr<AuthHandle> &handle,
                      std::atomic<QThread *> *thread = nullptr,
                      bool stopFirst = false)
{
    Outcome outcome;
    // Set as the worker's last act, so that once it reads true the whole Outcome has been written
    // and may be read here.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Published before showPinDialog is called, so a step running on the open dialog can count
        // on the pointer being there.
        if (thread) {
            thread->store(QThread::currentThread());
        }
        if (stopFirst) {
            QThread::currentThread()->requestInterruption();
        }
        try {
            outcome.result = showPinDialog(handle);
            // Reached only when the call did not throw, which is what makes it a reliable sign of
            // a normal return.
            outcome.returned = true;
        } catch (const BackEndGone &) {
            outcome.kind = "back end";
        } catch (const crypto::exception::CryptoException &e) {
            outcome.kind = "crypto";
            outcome.code = e.code().value();
        } catch (const exception::ApplicationException &e) {
            outcome.kind = "application";
            outcome.code = e.code().value();
        } catch (...) {
            // An exception that left the thread's function would end the process, so anything
            // unexpected is caught and reported as a kind of its own.
            outcome.kind = "other";
        }
        done = true;
    });
    // The dialog lives on this thread, so events must be processed until the worker is finished.
    // Joining straight away would block both threads: the worker waits for the dialog, and the
    // dialog for this loop.
    spinUntil([&] { return done.load(); });
    worker.join();
    return outcome;
}

Step type(const char *text)
{
    return [text](PinDialog *dialog) {
        // Key by key, as typed; QTest's own typing knows only ASCII keys.
        QLineEdit *edit = PinWidgets(dialog).edit;
        for (const QChar character : QString::fromUtf8(text)) {
            // The field takes the character from the event's text, not from its key code, so an
            // unknown key serves for Cyrillic letters as well.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
            QApplication::sendEvent(edit, &press);
            QApplication::sendEvent(edit, &release);
        }
        // True tells the Person that the step is done and the next may follow.
        return true;
    };
}

Step tickRemember()
{
    return [](PinDialog *dialog) {
        // Sets the state and does not toggle it, so the outcome does not depend on how the box
        // stood before.
        PinWidgets(dialog).remember->setChecked(true);
        return true;
    };
}

Step pressOk()
{
    return [](PinDialog *dialog) {
        // click() does nothing on a disabled button, so this step also passes silently when OK is
        // off; tables that care about it check the button in a step of its own.
        PinWidgets(dialog).ok->click();
        return true;
    };
}

Step pressCancel()
{
    return [](PinDialog *dialog) {
        PinWidgets(dialog).cancel->click();
        return true;
    };
}

Step pressEscape()
{
    return [](PinDialog *dialog) {
        // Goes to the dialog itself and not to the focused widget, so it does not depend on where
        // the focus is.
        QTest::keyClick(dialog, Qt::Key_Escape);
        return true;
    };
}

Step closeWindow()
{
    return [](PinDialog *dialog) {
        dialog->close();
        return true;
    };
}

Step pressClear()
{
    return [](PinDialog *dialog) {
        PinWidgets(dialog).clear->click();
        return true;
    };
}

// Checks on the shown dialog; `what` names the check in a failure.
Step expect(const char *what, std::function<bool(const PinWidgets &)> check)
{
    return [what, check](PinDialog *dialog) {
        // A failed check is recorded, but the step still counts as done. Otherwise the remaining
        // steps would not run, and the worker would stay waiting for an answer.
        EXPECT_TRUE(check(PinWidgets(dialog))) << what;
        return true;
    };
}

// Waits until the dialog's window is active and its field holds the keyboard focus.
Step untilReady()
{
    return [](PinDialog *dialog) {
        // Returns false until both hold, which makes the Person ask again. Steps that send keys to
        // the focused widget need this first, because a window becomes active some time after it
        // is shown.
        return dialog->isActiveWindow() && PinWidgets(dialog).edit->hasFocus();
    };
}

Step expectError(const char *text)
{
    // The pointer is captured, not the text, so callers must pass a literal or another string that
    // outlasts the step. The same text names the check in a failure.
    return expect(
        text, [text](const PinWidgets &w) { return w.errorShown() == QString::fromUtf8(text); });
}

// The error label holds rich text, so the comparison includes the surrounding html tags.
const char *const wrongPin = "<html>Неверный ПИН</html>";
const char *const lockedPin = "<html>ПИН заблокирован</html>";

class ShowPinDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useOwnEdition();
        handle = std::make_shared<FakeHandle>();
        handle->owner = session.session;
    }

    boost::optional<Secret> remembered()
    {
        return session.cache().find(handle->categoryText, handle->idText);
    }

    TestSession session;
    std::shared_ptr<FakeHandle> handle;
};

} // namespace

TEST_F(ShowPinDialog, PersonAtTheDialogTable)
{
    // One row is a complete story: what is prepared, what the person does, and what the worker,
    // the handle and the cache must show afterwards.
    struct Case
    {
        const char *name;
        std::function<void(FakeHandle &, SessionCache &)> setup;
        std::vector<Step> steps;
        // the worker's outcome: "returned", or the kind of exception with its code
        std::string kind;
        // Zero for "returned" and for "back end", since neither sets a code in the Outcome.
        int code;
        // Includes the secret taken from the cache, which comes first when there is one.
        std::vector<std::string> tried;
        boost::optional<std::string> rememberedAfter;
        // Zero means that the remembered secret settled the matter before a window was shown.
        int dialogs;
    };

    const auto none = [](FakeHandle &, SessionCache &) {};
    // Builds a setup function that stores `pin` under the handle's own category and id, the same
    // pair the lookup uses.
    const auto rememberedPin = [](const char *pin) {
        return
            [pin](FakeHandle &h, SessionCache &cache) { cache.put(h.categoryText, h.idText, pin); };
    };

    // Cancelling in any way ends as 20003, but a secret locked during the prompt is reported as
    // 30052 even when the person then cancels or closes. Rows without a closing step after the
    // last OK rely on the dialog ending by itself.
    const std::vector<Case> cases = {
        {"typed correct, box clear",
         none,
         {type("1234"), pressOk()},
         "returned",
         0,
         {"1234"},
         boost::none,
         1},
        {"wrong, then correct",
         none,
         {type("0000"),
          pressOk(),
          expectError(wrongPin),
          expect("field emptied", [](const PinWidgets &w) { return w.edit->text().isEmpty(); }),
          expect("clear button hidden", [](const PinWidgets &w) { return w.clear->isHidden(); }),
          type("1234"),
          pressOk()},
         "returned",
         0,
         {"0000", "1234"},
         boost::none,
         1},
        {"typed correct, box ticked, is remembered",
         none,
         {tickRemember(), type("1234"), pressOk()},
         "returned",
         0,
         {"1234"},
         std::string("1234"),
         1},
        {"remembered and accepted: no window",
         rememberedPin("1234"),
         {},
         "returned",
         0,
         {"1234"},
         std::string("1234"),
         0},
        {"remembered but rejected: error shown, a correct entry with the box clear forgets it",
         rememberedPin("9999"),
         {expectError(wrongPin), type("1234"), pressOk()},
         "returned",
         0,
         {"9999", "1234"},
         boost::none,
         1},
        {"remembered but rejected: a ticked correct entry replaces it",
         rememberedPin("9999"),
         {tickRemember(), type("1234"), pressOk()},
         "returned",
         0,
         {"9999", "1234"},
         std::string("1234"),
         1},
        {"cache switched off: nothing reused, nothing kept",
         [](FakeHandle &h, SessionCache &cache) {
             // Stored while the cache is still on, so the row shows that switching it off also
             // hides what was there: "1234" is tried once, as typed, and not a second time from
             // the cache.
             cache.put(h.categoryText, h.idText, "1234");
             cache.setEnabled(false);
         },
         {expectError(""), tickRemember(), type("1234"), pressOk()},
         "returned",
         0,
         {"1234"},
         boost::none,
         1},
        {"cancel", none, {type("12"), pressCancel()}, "application", 20003, {}, boost::none, 1},
        {"escape", none, {pressEscape()}, "application", 20003, {}, boost::none, 1},
        {"window closed", none, {closeWindow()}, "application", 20003, {}, boost::none, 1},
        {"locked by a typed entry, then cancelled",
         [](FakeHandle &h, SessionCache &) { h.lockAfter = 1; },
         {type("0000"),
          pressOk(),
          expectError(lockedPin),
          expect("input, prompt and OK disabled",
                 [](const PinWidgets &w) {
                     return !w.edit->isEnabled() && !w.ok->isEnabled() && !w.prompt->isEnabled();
                 }),
          pressCancel()},
         "crypto",
         30052,
         {"0000"},
         boost::none,
         1},
        {"locked by the remembered secret: forgotten at once, the remember box disabled too",
         [](FakeHandle &h, SessionCache &cache) {
             // The constructor's try of "9999" is the one wrong entry that reaches the limit, so
             // the window opens already locked.
             h.lockAfter = 1;
             cache.put(h.categoryText, h.idText, "9999");
         },
         {expectError(lockedPin),
          expect(
              "remember box and OK disabled",
              [](const PinWidgets &w) { return !w.remember->isEnabled() && !w.ok->isEnabled(); }),
          closeWindow()},
         "crypto",
         30052,
         {"9999"},
         boost::none,
         1},
        {"container: the third wrong password closes the dialog, retries counted down",
         [](FakeHandle &h, SessionCache &) {
             // Three tries are allowed, so the first wrong one leaves 2 and the second 1. The
             // third leaves none and closes the dialog, which is why the row has no cancelling
             // step.
             h.maxTries = 3;
             h.categoryText = "category_csp";
         },
         {type("a"),
          pressOk(),
          expectError("<html>Неверный ПИН, осталось попыток: 2</html>"),
          type("b"),
          pressOk(),
          expectError("<html>Неверный ПИН, осталось попыток: 1</html>"),
          type("c"),
          pressOk()},
         "crypto",
         30053,
         {"a", "b", "c"},
         boost::none,
         1},
        {"a failing back end reaches the worker unchanged",
         [](FakeHandle &h, SessionCache &) { h.throwOnLogin = true; },
         {type("1234"), pressOk()},
         "back end",
         0,
         {"1234"},
         boost::none,
         1},
        {"an empty rejected entry leaves OK disabled until the user types",
         none,
         {pressOk(),
          expect("OK disabled", [](const PinWidgets &w) { return !w.ok->isEnabled(); }),
          type("5"),
          expect("OK enabled, clear shown",
                 [](const PinWidgets &w) { return w.ok->isEnabled() && !w.clear->isHidden(); }),
          pressClear(),
          expect("field emptied by the clear button",
                 [](const PinWidgets &w) {
                     // The rejected empty entry had disabled OK, and typing "5" enabled it;
                     // emptying the field with the button must leave it enabled.
                     return w.edit->text().isEmpty() && w.clear->isHidden() && w.ok->isEnabled();
                 }),
          type("1234"),
          pressOk()},
         "returned",
         0,
         {"", "1234"},
         boost::none,
         1},
        {"Cyrillic secret handed over as UTF-8",
         [](FakeHandle &h, SessionCache &) { h.correct = "пароль"; },
         {tickRemember(), type("пароль"), pressOk()},
         "returned",
         0,
         {"пароль"},
         std::string("пароль"),
         1},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A session and a handle of its own for each row, so no remembered secret or count of
        // wrong entries passes from one row to the next.
        TestSession ownSession;
        auto fake = std::make_shared<FakeHandle>();
        fake->owner = ownSession.session;
        // Must run before the worker starts, because the cache is read as soon as the dialog is
        // built.
        c.setup(*fake, ownSession.cache());

        Person person(c.steps);
        const Outcome outcome = askFromWorker(fake);

        if (c.kind == "returned") {
            EXPECT_TRUE(outcome.returned) << outcome.kind << " " << outcome.code;
            EXPECT_EQ(outcome.result, 0);
        } else {
            EXPECT_FALSE(outcome.returned);
            EXPECT_EQ(outcome.kind, c.kind);
            EXPECT_EQ(outcome.code, c.code);
        }
        // Steps left over mean that the dialog closed sooner than the row expects, even if the
        // outcome happens to match.
        EXPECT_TRUE(person.finished());
        EXPECT_EQ(person.dialogsSeen(), c.dialogs);
        EXPECT_EQ(fake->attempts(), c.tried);
        // The worker only asks; the secret itself must be checked on the GUI thread.
        EXPECT_TRUE(fake->onGuiThread);
        EXPECT_EQ(ownSession.cache().find(fake->categoryText, fake->idText), c.rememberedAfter);
    }
}

TEST_F(ShowPinDialog, ABackEndErrorStaysTheLastError)
{
    // Makes the login throw an error with a code that no other test here uses, so it can be told
    // apart in the last-error text.
    handle->failure = [] { BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30017)); };
    Person person({type("1234"), pressOk()});
    const Outcome outcome = askFromWorker(handle);
    EXPECT_EQ(outcome.kind, "crypto");
    EXPECT_EQ(outcome.code, 30017);
    const std::string last = lastErrorText();
    EXPECT_NE(last.find("30017"), std::string::npos) << last;
    // The dialog also goes away without an accepted entry, and that must not be recorded as a
    // cancellation over the real cause.
    EXPECT_EQ(last.find("20003"), std::string::npos) << last;
}

TEST_F(ShowPinDialog, ExpiredSessionAsksAndKeepsNothing)
{
    {
        TestSession shortLived;
        handle->owner = shortLived.session;
    }
    // Confirms that the handle does not keep the session alive, without which the rest of the test
    // would run with an ordinary session.
    ASSERT_TRUE(handle->owner.expired());
    // The box is ticked on purpose: with no session there is no cache to keep the secret in, and
    // the entry must be accepted regardless.
    Person person({tickRemember(), type("1234"), pressOk()});
    const Outcome outcome = askFromWorker(handle);
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(person.dialogsSeen(), 1);
    EXPECT_EQ(handle->attempts(), std::vector<std::string>{"1234"});
}

TEST_F(ShowPinDialog, WithoutAPersonTheDialogIsCancelledAtOnce)
{
    struct Case
    {
        const char *name;
        // Null stands for an empty cache.
        const char *rememberedPin;
        int lockAfter;
        std::string kind;
        int code;
    };

    // Having no person stops only the window. A remembered secret is still tried, so the second
    // row returns normally and the third reports the lock, not a cancellation.
    const Case cases[] = {
        {"nothing remembered", nullptr, 0, "application", 20003},
        {"remembered secret accepted", "1234", 0, "returned", 0},
        {"remembered secret locked the token", "9999", 1, "crypto", 30052},
    };
    ::setenv(headlessVariable, "1", 1);
    EXPECT_FALSE(personAvailable());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestSession ownSession;
        auto fake = std::make_shared<FakeHandle>();
        fake->owner = ownSession.session;
        fake->lockAfter = c.lockAfter;
        if (c.rememberedPin) {
            ownSession.cache().put(fake->categoryText, fake->idText, c.rememberedPin);
        }
        // No steps to play; it is here only to count the dialogs, of which there must be none.
        Person person({});
        const Outcome outcome = askFromWorker(fake);
        EXPECT_EQ(outcome.returned ? "returned" : outcome.kind, c.kind);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(person.dialogsSeen(), 0);
    }
    ::unsetenv(headlessVariable);
    // The variable applies to the whole process, so it has to be gone again before other tests
    // expect a window.
    EXPECT_TRUE(personAvailable());
}

TEST_F(ShowPinDialog, RefusedOnTheGuiThread)
{
    try {
        // Called here directly, and this is the GUI thread. Waiting for an answer on it would
        // block the loop that has to deliver the answer, so the call must refuse.
        showPinDialog(handle);
        FAIL() << "no failure";
    } catch (const exception::ApplicationException &e) {
        EXPECT_EQ(e.code().value(), 20001);
    }
    // The refusal comes before any secret is checked.
    EXPECT_TRUE(handle->attempts().empty());
}

TEST_F(ShowPinDialog, ALaterRequestRunsOnTopOfAnOpenDialog)
{
    // These handles get no session, so nothing is remembered and both requests have to open a
    // window. The differing serial numbers in the captions tell the two windows apart.
    auto first = std::make_shared<FakeHandle>();
    auto second = std::make_shared<FakeHandle>();
    first->correct = "1111";
    second->correct = "2222";
    second->captionText = L"Rutoken ECP • S/N 0002";

    // Raised by each worker as it wakes, which gives the first one 1 and the second one 2; zero in
    // the `Done` variables means still asleep.
    std::atomic<int> order{0};
    // the order in which the workers woke, 1 or 2
    std::atomic<int> firstDone{0};
    std::atomic<int> secondDone{0};
    std::atomic<int> firstResult{-1};
    std::atomic<int> secondResult{-1};
    const auto ask = [&order](const std::shared_ptr<FakeHandle> &h,
                              std::atomic<int> &done,
                              std::atomic<int> &result) {
        return std::thread([&order, h, &done, &result] {
            try {
                result = showPinDialog(h);
            } catch (...) {
                // Differs from the initial -1, so a worker that threw can be told from one that
                // never finished.
                result = -2;
            }
            // Written after the result, so a nonzero value tells the test that the result is
            // final.
            done = ++order;
        });
    };
    const auto shownDialogs = [] {
        std::vector<PinDialog *> shown;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<PinDialog *>(widget);
            if (dialog && dialog->isVisible()) {
                shown.push_back(dialog);
            }
        }
        return shown;
    };
    // Picks the window by the serial in its prompt and ignores the pointer a step is given, as two
    // dialogs are open. False when no window matches, so the step is tried again.
    const auto answer = [&](const wchar_t *serial, const char *pin) {
        for (PinDialog *dialog : shownDialogs()) {
            PinWidgets w(dialog);
            if (w.prompt->text().contains(QString::fromWCharArray(serial))) {
                w.edit->setText(QString::fromUtf8(pin));
                w.ok->click();
                return true;
            }
        }
        return false;
    };

    std::thread firstWorker = ask(first, firstDone, firstResult);
    std::thread secondWorker;
    QElapsedTimer answered;
    // The second request comes while the first dialog is open. The first dialog is answered
    // first, yet its worker sleeps on until the second dialog, run inside its loop, ended.
    Person person({[&](PinDialog *) {
                       // Started from within a step, hence while the first dialog is open and its
                       // loop is running.
                       secondWorker = ask(second, secondDone, secondResult);
                       return true;
                   },
                   [&](PinDialog *) { return shownDialogs().size() == 2; },
                   [&](PinDialog *) {
                       // Restarted on each try, so the 50 ms in the next step count from the try
                       // that found the window.
                       answered.start();
                       return answer(L"0001", "1111");
                   },
                   // the first worker stays asleep while the second dialog is open
                   [&](PinDialog *) { return answered.elapsed() > 50; },
                   [&](PinDialog *) {
                       // The first dialog has been answered for more than 50 ms, yet its loop
                       // cannot return while the second dialog's loop runs on top of it; so
                       // neither worker may have woken.
                       EXPECT_EQ(firstDone.load(), 0);
                       EXPECT_EQ(secondDone.load(), 0);
                       return answer(L"0002", "2222");
                   }});
    ASSERT_TRUE(spinUntil([&] { return firstDone != 0 && secondDone != 0; }));
    firstWorker.join();
    secondWorker.join();
    EXPECT_TRUE(person.finished());
    EXPECT_EQ(firstResult.load(), 0);
    EXPECT_EQ(secondResult.load(), 0);
    EXPECT_EQ(first->attempts(), std::vector<std::string>{"1111"});
    EXPECT_EQ(second->attempts(), std::vector<std::string>{"2222"});
}

// Keys sent to whichever widget holds the focus, as a person's keys go.
Step keys(const std::string &text)
{
    return [text](PinDialog *) {
        for (const char key : text) {
            // The focused widget is looked up again for every key, since a key may itself move the
            // focus.
            QTest::keyClick(QApplication::focusWidget(), key);
        }
        return true;
    };
}

Step pressReturn()
{
    return [](PinDialog *) {
        // Unlike pressOk, this tests who receives Return: the field passes it on to the dialog,
        // while a focused button takes it itself.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        return true;
    };
}

// Takes a pointer to a PinWidgets member, for example &PinWidgets::remember, because the widget
// itself exists only once the dialog is shown.
template <class Widget>
Step focusOn(Widget *PinWidgets::*widget)
{
    return [widget](PinDialog *dialog) {
        (PinWidgets(dialog).*widget)->setFocus(Qt::TabFocusReason);
        return true;
    };
}

// One prompt answered by steps on a fresh handle, and what the log said of it.
struct LoggedPrompt
{
    Outcome outcome;
    std::vector<std::string> tried;
    std::string text;
    // The prompt's first line, and the others but the field's own focus lines.
    std::string first;
    std::vector<std::string> rest;
};

LoggedPrompt playLogged(const std::vector<Step> &played)
{
    TestSession ownSession;
    auto fake = std::make_shared<FakeHandle>();
    fake->owner = ownSession.session;
    WId window = 0;
    // Two steps are put in front of the caller's: wait until the field is ready, then note the
    // window's id, which the log lines carry and which is unknown before.
    std::vector<Step> steps{untilReady(), [&window](PinDialog *dialog) {
                                window = dialog->internalWinId();
                                return true;
                            }};
    steps.insert(steps.end(), played.begin(), played.end());
    // Starts collecting before the dialog exists, so the very first line about the prompt is in
    // it.
    const orvalen::plugin::testing::SeverityLog log;
    Person person(steps);
    LoggedPrompt result;
    result.outcome = askFromWorker(fake);
    EXPECT_TRUE(person.finished());
    EXPECT_NE(window, 0u);
    result.tried = fake->attempts();
    result.text = log.text();

    // The space at the end matters: it keeps window 12 from also matching lines about window 123.
    const std::string marker = "ui: the secret prompt in window " + std::to_string(window) + " ";
    std::istringstream text(result.text);
    for (std::string line; std::getline(text, line);) {
        const auto at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        line = line.substr(at + marker.size());
        if (result.first.empty()) {
            // The first line is kept whatever it says, so the tests can demand that it reports
            // readiness.
            result.first = line;
        } else if (line != "is ready for input" && line != "lost the input focus") {
            // Later lines about the field gaining or losing focus are left out, so the tables need
            // to list only what the person's steps cause.
            result.rest.push_back(line);
        }
    }
    return result;
}

TEST_F(ShowPinDialog, TheLogFollowsThePromptByItsWindow)
{
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        // the lines about the prompt, in order, after "is ready for input" and without the
        // focus lines
        std::vector<std::string> lines;
    };

    const std::vector<Case> cases = {
        {"typed and accepted",
         {type("1234"), pressOk()},
         {"checks an entry", "accepted the entry"}},
        {"empty, wrong, then right",
         {pressOk(), type("0000"), pressOk(), type("1234"), pressOk()},
         {"checks an empty entry",
          "refused the entry",
          "checks an entry",
          "refused the entry",
          "checks an entry",
          "accepted the entry"}},
        {"escape", {type("12"), pressEscape()}, {"is cancelled by Escape"}},
        {"the cancel button", {pressCancel()}, {"is cancelled by its Cancel button"}},
        {"closed", {closeWindow()}, {"is closed"}},
    };

    // Only the log is compared here; the cancelled rows end in an exception in the worker, which
    // playLogged catches in the outcome.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LoggedPrompt prompt = playLogged(c.steps);
        // Ready before anything was done with it; the focus lines left out of the rest.
        EXPECT_EQ(prompt.first, "is ready for input");
        EXPECT_EQ(prompt.rest, c.lines);
        // Searches the complete log, not just the prompt's lines, as an entry must not be written
        // by any other part either.
        for (const char *secret : {"1234", "0000"}) {
            EXPECT_EQ(prompt.text.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(ShowPinDialog, TheLogSaysWhereKeysWentAndWhatReturnDid)
{
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        // the lines about the prompt after "is ready for input", without the field's own
        // focus lines
        std::vector<std::string> lines;
        std::vector<std::string> tried;
        // Whether the worker's call returned; false covers the row in which Return on Cancel ends
        // the prompt.
        bool accepted;
    };

    // The rows use keys and pressReturn, which follow the focus, so untilReady is needed after
    // each refused entry: without it the next keys could arrive before the field has the focus
    // back.
    const std::vector<Case> cases = {
        {"typed into the field",
         {keys("1234"), pressReturn()},
         {"takes Return for its OK button", "checks an entry", "accepted the entry"},
         {"1234"},
         true},
        // Keys that miss the field are told once, never one line a key; Return on the box
        // reaches the dialog, whose OK checks the empty field.
        {"typed on the remember box",
         {focusOn(&PinWidgets::remember),
          keys("1234"),
          pressReturn(),
          untilReady(),
          keys("1234"),
          pressReturn()},
         {"has the focus on its remember box",
          "got typed keys outside its field",
          "takes Return for its OK button",
          "checks an empty entry",
          "refused the entry",
          "takes Return for its OK button",
          "checks an entry",
          "accepted the entry"},
         {"", "1234"},
         true},
        // A focused button takes Return itself; OK, disabled for the check, hands the focus
        // on to Cancel, and the field takes it back after the refusal.
        {"Return on OK",
         {focusOn(&PinWidgets::ok), pressReturn(), untilReady(), keys("1234"), pressReturn()},
         {"has the focus on its OK button",
          "checks an empty entry",
          "has the focus on its Cancel button",
          "refused the entry",
          "takes Return for its OK button",
          "checks an entry",
          "accepted the entry"},
         {"", "1234"},
         true},
        {"Return on Cancel",
         {focusOn(&PinWidgets::cancel), pressReturn()},
         {"has the focus on its Cancel button", "is cancelled by its Cancel button"},
         {},
         false},
        // After an empty entry OK waits for something typed.
        {"Return while OK is disabled",
         {pressReturn(), untilReady(), pressReturn(), keys("1234"), pressReturn()},
         {"takes Return for its OK button",
          "checks an empty entry",
          "refused the entry",
          "takes Return while its OK button is disabled",
          "takes Return for its OK button",
          "checks an entry",
          "accepted the entry"},
         {"", "1234"},
         true},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LoggedPrompt prompt = playLogged(c.steps);
        EXPECT_EQ(prompt.outcome.returned, c.accepted)
            << prompt.outcome.kind << " " << prompt.outcome.code;
        EXPECT_EQ(prompt.tried, c.tried);
        EXPECT_EQ(prompt.first, "is ready for input");
        EXPECT_EQ(prompt.rest, c.lines);
        // The typed keys include some that missed the field, and those must not appear in the log
        // either.
        EXPECT_EQ(prompt.text.find("1234"), std::string::npos);
    }
}

TEST_F(ShowPinDialog, APromptHiddenWithoutAnAnswerIsCancelledAndSaysSo)
{
    const orvalen::plugin::testing::SeverityLog log;
    Person person({untilReady(), [](PinDialog *dialog) {
                       // Hides the window without accepting or rejecting it, so the prompt ends
                       // with no answer given; the worker must still be woken, with the code of a
                       // cancellation.
                       dialog->hide();
                       return true;
                   }});
    const Outcome outcome = askFromWorker(handle);
    EXPECT_TRUE(person.finished());
    EXPECT_EQ(outcome.kind, "application");
    EXPECT_EQ(outcome.code, 20003);
    const std::string text = log.text();
    EXPECT_NE(text.find("ui: the secret prompt was hidden without an answer"), std::string::npos)
        << text;
    // The same end can have another cause with its own wording, and the log must not confuse the
    // two.
    EXPECT_EQ(text.find("the application quit"), std::string::npos) << text;
}

TEST_F(ShowPinDialog, AWorkerAskedToStopIsCancelledWhateverThePromptIsAnswered)
{
    struct Case
    {
        const char *name;
        bool stopBefore;
        std::vector<std::string> tried;
    };

    // Stopped before: no prompt at all. Stopped while the prompt is open: the right PIN is
    // still checked, and the worker is answered as cancelled all the same.
    const Case cases[] = {
        {"asked to stop before", true, {}},
        {"asked to stop while the prompt is open", false, {"1234"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeHandle>();
        fake->owner = session.session;
        std::atomic<QThread *> worker{nullptr};
        std::vector<Step> steps;
        if (!c.stopBefore) {
            // Once the dialog is ready the worker has surely stored its thread pointer, because it
            // does so before asking; the next step can use it without a null check.
            steps.push_back(untilReady());
            steps.push_back([&worker](PinDialog *) {
                worker.load()->requestInterruption();
                return true;
            });
            steps.push_back(type("1234"));
            steps.push_back(pressOk());
        }
        Person person(steps);
        const Outcome outcome = askFromWorker(fake, &worker, c.stopBefore);
        EXPECT_EQ(outcome.kind, "application");
        EXPECT_EQ(outcome.code, 20003);
        // "1234" is the right PIN and is recorded as tried, so the cancelled outcome comes from
        // the stop request and not from a refusal.
        EXPECT_EQ(fake->attempts(), c.tried);
        EXPECT_EQ(person.dialogsSeen(), c.stopBefore ? 0 : 1);
        // Neither way of stopping may leave a prompt open behind the worker.
        EXPECT_EQ(shownPinDialog(), nullptr);
    }
}

TEST_F(ShowPinDialog, AFieldThatLosesTheFocusIsNoLongerReady)
{
    const orvalen::plugin::testing::SeverityLog log;
    Person person({untilReady(),
                   [](PinDialog *dialog) {
                       // Moves the focus inside the same window, so the window stays active and
                       // only the field stops being ready.
                       PinWidgets(dialog).remember->setFocus();
                       return true;
                   },
                   [](PinDialog *dialog) {
                       PinWidgets(dialog).edit->setFocus();
                       return true;
                   },
                   type("1234"),
                   pressOk()});
    const Outcome outcome = askFromWorker(handle);
    EXPECT_TRUE(outcome.returned);
    const std::string text = log.text();
    const auto ready = text.find("is ready for input");
    // Each search starts at the previous hit, which proves the order as well as the presence. If
    // one line is missing, the searches after it start at npos and fail too.
    const auto lost = text.find("lost the input focus", ready);
    const auto readyAgain = text.find("is ready for input", lost);
    const auto checks = text.find("checks an entry", readyAgain);
    EXPECT_NE(ready, std::string::npos) << text;
    EXPECT_NE(lost, std::string::npos) << text;
    EXPECT_NE(readyAgain, std::string::npos) << text;
    EXPECT_NE(checks, std::string::npos) << text;
}

TEST_F(ShowPinDialog, AfterAnEntryClickedEmptyTheNextIsTypedIntoTheFieldAndReturnChecksIt)
{
    Person person({untilReady(),
                   // OK clicked with the field empty takes the focus, as a mouse click does.
                   [](PinDialog *dialog) {
                       PinWidgets w(dialog);
                       // click() from code does not move the focus, so it is set by hand to match
                       // a mouse click. OK is then disabled with the focus on it, and the field
                       // has to get it back.
                       w.ok->setFocus(Qt::MouseFocusReason);
                       w.ok->click();
                       return true;
                   },
                   expect("the field has the focus again",
                          [](const PinWidgets &w) { return w.edit->hasFocus(); }),
                   [](PinDialog *dialog) {
                       // Keys go to the focused widget, as a person's keys do.
                       for (const char key : std::string("1234")) {
                           QTest::keyClick(QApplication::focusWidget(), key);
                       }
                       QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                       return true;
                   }});
    const Outcome outcome = askFromWorker(handle);
    EXPECT_TRUE(outcome.returned) << outcome.kind << " " << outcome.code;
    // The first attempt is the empty click; the second is complete only if all four keys reached
    // the field and Return reached OK.
    EXPECT_EQ(handle->attempts(), (std::vector<std::string>{"", "1234"}));
}
