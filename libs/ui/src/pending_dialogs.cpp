#include "ui/pending_dialogs.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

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
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, &cancelAll,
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

} // namespace orvalen::plugin::ui::qt
