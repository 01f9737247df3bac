/*
 * Tells whether a dialog can be shown and answered: a headless variable of exactly "1" says no,
 * otherwise the application object must be a QApplication.
 */
#include "ui/person_available.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>
#include <cstring>

namespace orvalen::plugin::ui {

bool personAvailable()
{
    const char *headless = std::getenv(headlessVariable);
    if (headless && std::strcmp(headless, "1") == 0) {
        return false;
    }
    return widgetsAvailable();
}

bool widgetsAvailable()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}

} // namespace orvalen::plugin::ui
