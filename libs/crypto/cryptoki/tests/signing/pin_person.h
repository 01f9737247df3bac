#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <string>
#include <vector>

namespace orvalen::plugin::cryptoki::testing {

/// A person at the PIN dialog: types each PIN of the list into the next dialog shown and
/// presses its default button; dialogs beyond the list are cancelled.
class PinPerson final
{
public:
    explicit PinPerson(std::vector<std::string> pins)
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

/// Runs the event loop until `done` or the limit.
template <class Done>
bool spinUntil(Done done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return done();
}

} // namespace orvalen::plugin::cryptoki::testing
