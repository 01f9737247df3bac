#include "ui/pending_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>

#include <boost/log/trivial.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace orvalen::plugin::ui::qt {

namespace {

struct Registry
{
    std::mutex mutex;
    QPointer<QCoreApplication> watched;
    bool quitting = false;
    std::map<const void *, PendingDialogs::Cancel> pending;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

/// The application object's mark of a host that is ending.
constexpr const char *endingProperty = "orvalenPluginEnding";

// On the GUI thread, as the application's loop has ended.
void cancelAll()
{
    std::map<const void *, PendingDialogs::Cancel> cancelled;
    {
        Registry &r = registry();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.quitting = true;
        cancelled.swap(r.pending);
    }
    for (auto &entry : cancelled) {
        if (entry.second) {
            entry.second();
        }
    }
}

} // namespace

bool PendingDialogs::add(const void *key, Cancel cancel)
{
    QCoreApplication *application = QCoreApplication::instance();
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    if (!application || QCoreApplication::closingDown() || r.quitting) {
        return false;
    }
    if (r.watched != application) {
        r.watched = application;
        QObject::connect(application,
                         &QCoreApplication::aboutToQuit,
                         application,
                         &cancelAll,
                         Qt::DirectConnection);
    }
    r.pending.emplace(key, std::move(cancel));
    return true;
}

bool PendingDialogs::take(const void *key)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return r.pending.erase(key) > 0;
}

void PendingDialogs::endAll()
{
    if (QCoreApplication *application = QCoreApplication::instance()) {
        application->setProperty(endingProperty, true);
    }
    cancelAll();
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        return;
    }
    // Hiding ends a QDialog's loop without an answer, `abandon` one of our own dialogs; a
    // dialog shown on top of another (a PIN prompt over the signing dialog) runs the inner
    // loop and returns first. Each module has its own copy of our dialog class: it is known
    // by its name.
    int hidden = 0;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) {
            continue;
        }
        if (auto *dialog = qobject_cast<QDialog *>(window)) {
            dialog->hide();
            ++hidden;
        } else if (window->inherits("orvalen::plugin::ui::Dialog")) {
            QMetaObject::invokeMethod(window, "abandon", Qt::DirectConnection);
            ++hidden;
        }
    }
    BOOST_LOG_TRIVIAL(info) << "ui: the host is ending, " << hidden
                            << " open dialog(s) closed as cancelled";
}

bool PendingDialogs::hostEnding()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && application->property(endingProperty).toBool();
}

} // namespace orvalen::plugin::ui::qt
