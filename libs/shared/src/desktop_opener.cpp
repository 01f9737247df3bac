/*
 * Passes local files to a replaceable opener, by default the desktop services of Qt. A mutex
 * guards the shared opener.
 */
#include "shared/desktop_opener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <mutex>

namespace orvalen::plugin::desktop {

namespace {

std::mutex &openerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by openerMutex().
Opener &currentOpener()
{
    static Opener opener = [](const boost::filesystem::path &file) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    };
    return opener;
}

} // namespace

Opener setOpener(Opener opener)
{
    std::lock_guard<std::mutex> lock(openerMutex());
    // After the swap the parameter holds the previous opener, which the caller can later put back.
    std::swap(currentOpener(), opener);
    return opener;
}

void openLocalFile(const boost::filesystem::path &file)
{
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        opener = currentOpener();
    }
    // Runs on a copy outside the lock, so an opener may itself call setOpener() without deadlock.
    opener(file);
}

} // namespace orvalen::plugin::desktop
