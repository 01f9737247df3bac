/*
 * Registers the bundled font files with Qt and maps two style-sheet font names to the families
 * that stand in for them. Other code calls ensureFonts, which does the work at most once per
 * process; a font that fails to load is logged and left out of the count.
 */
#include "ui/fonts.h"

#include "ui/gui_registry.h"
#include "ui/person_available.h"

#include <QFont>
#include <QFontDatabase>
#include <QString>

#include <boost/log/trivial.hpp>

namespace orvalen::plugin::ui {

int registerFonts()
{
    int registered = 0;
    for (const char *font : {":/font/Segoe UI.ttf",
                             ":/font/RobotoMono-Regular.ttf",
                             ":/font/roboto-regular.ttf",
                             ":/font/Roboto-Bold.woff2",
                             ":/font/Lato-Regular.ttf",
                             ":/font/Lato-Bold.ttf"}) {
        if (QFontDatabase::addApplicationFont(QString::fromUtf8(font)) < 0) {
            BOOST_LOG_TRIVIAL(warning) << "cannot register font " << font;
        } else {
            ++registered;
        }
    }
    // The resources hold free fonts under the names the style sheets use; the families
    // inside them are named for what they are.
    QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("Open Sans"));
    QFont::insertSubstitution(QStringLiteral("RobotoMono-Regular"),
                              QStringLiteral("DejaVu Sans Mono"));
    return registered;
}

void ensureFonts()
{
    // Returning before the static below is reached leaves it unmade, so a later call, once widgets
    // are available, still registers the fonts.
    if (!widgetsAvailable()) {
        return;
    }
    static const int registered = [] {
        // The font paths start with ":/", so the resources must be in place before registerFonts
        // opens them.
        initResources();
        return registerFonts();
    }();
    static_cast<void>(registered);
}

} // namespace orvalen::plugin::ui
