#pragma once

// A person at the token PIN dialog, for tests that sign on a worker thread while the test's
// own (GUI) thread serves the dialogs.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::plugin::cryptoki::testing {

/// A person at the PIN dialog: types each PIN of the list into the next dialog shown and
/// presses its default button; dialogs beyond the list are cancelled.
class Person final
{
public:
    explicit Person(std::vector<std::string> pins)
        : pins(std::move(pins))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(5);
    }

    int dialogsSeen() const { return seen; }

private:
    void tick()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QDialog *>(widget);
            if (!dialog || !dialog->isVisible() || dialog == last) {
                continue;
            }
            auto *edit = dialog->findChild<QLineEdit *>();
            if (!edit) {
                continue;
            }
            last = dialog;
            if (seen >= pins.size()) {
                ++seen;
                dialog->reject();
                return;
            }
            edit->setText(QString::fromStdString(pins[seen++]));
            for (auto *button : dialog->findChildren<QPushButton *>()) {
                if (button->isDefault()) {
                    button->click();
                    return;
                }
            }
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(edit, &enter);
            return;
        }
    }

    std::vector<std::string> pins;
    std::size_t seen = 0;
    QTimer timer;
    QPointer<QDialog> last;
};

/// How long a test waits at most for the worker: generous, since a busy machine running
/// sanitizer builds is slow, and a wait ends as soon as the worker is done.
constexpr int patienceMs = 300000;

template <class Done>
inline bool spinUntil(Done done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return done();
}

/// Runs `action` on a worker thread while a person plays `pins` on the PIN dialogs shown.
template <class Action>
void withPerson(std::vector<std::string> pins, Action action, int limitMs = patienceMs)
{
    Person person(std::move(pins));
    std::atomic<bool> done{false};
    std::thread worker([&] {
        action();
        done = true;
    });
    spinUntil([&] { return done.load(); }, limitMs);
    worker.join();
}

} // namespace orvalen::plugin::cryptoki::testing
