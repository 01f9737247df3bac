#pragma once

// A person at the PIN dialog, for tests that run a token operation on a worker thread while
// the test's GUI thread shows the real dialog.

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
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::plugin::cryptoki::testing {

/// Types each PIN of the list into the next dialog shown and presses its default button;
/// dialogs beyond the list are cancelled.
class PinTypist final
{
public:
    explicit PinTypist(std::vector<std::string> pins)
        : pins(std::move(pins))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(5);
    }

    std::size_t dialogsSeen() const { return seen; }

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

/// Runs `action` on a worker thread while a typist answers the PIN dialogs with `pins`;
/// hands back what it raised (null when nothing) and how many dialogs were shown.
inline std::exception_ptr withPins(std::vector<std::string> pins,
                                   const std::function<void()> &action,
                                   std::size_t *dialogs = nullptr)
{
    PinTypist typist(std::move(pins));
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            action();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    worker.join();
    if (dialogs) {
        *dialogs = typist.dialogsSeen();
    }
    return failure;
}

/// The text of an exception held in a pointer; empty for null.
inline std::string describe(const std::exception_ptr &failure)
{
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

/// The code of an exception of type `Error` held in a pointer; -1 for null or another type.
template <class Error>
int codeOf(const std::exception_ptr &failure)
{
    if (!failure) {
        return -1;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.code().value();
    } catch (...) {
        return -1;
    }
}

} // namespace orvalen::plugin::cryptoki::testing
