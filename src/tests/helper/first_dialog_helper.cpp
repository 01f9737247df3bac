// A process whose first dialog is the one named on the command line: "dialog" (the host's
// own dialog base), "agent" (a dialog a worker asks for, as PIN prompts and questions are)
// or "about" (the About box). Exits 0 when the fonts were not registered before the dialog
// and were when it was built, else with the step that failed.
#include "src/about_dialog.h"
#include "ui/dialog.h"
#include "ui/ui_agent.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QThread>

#include <cstdio>
#include <cstring>

namespace {

/// The resources' first font (an application font of its own) and the substitute set with
/// the fonts: neither is there before the fonts are registered, the system's fonts
/// notwithstanding.
bool fontsRegistered()
{
    return !QFontDatabase::applicationFontFamilies(0).isEmpty()
           && QFont::substitute(QStringLiteral("Segoe UI"))
                      .compare(QStringLiteral("Open Sans"), Qt::CaseInsensitive)
                  == 0;
}

class ProbeDialog final : public orvalen::plugin::ui::Dialog
{
public:
    ProbeDialog()
        : registeredWhenBuilt(fontsRegistered())
    {}

    const bool registeredWhenBuilt;
};

struct FontProbe
{};

using ProbeAgent = orvalen::plugin::ui::qt::UiAgent<QWidget, FontProbe>;

} // namespace

namespace orvalen::plugin::ui::qt {

template <>
bool ProbeAgent::runDialog()
{
    outcome->result = fontsRegistered() ? QStringLiteral("1") : QString();
    return true;
}

} // namespace orvalen::plugin::ui::qt

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        return 2;
    }
    if (fontsRegistered()) {
        return 3;
    }
    const char *const which = argv[1];
    bool registered = false;
    if (std::strcmp(which, "dialog") == 0) {
        const ProbeDialog dialog;
        registered = dialog.registeredWhenBuilt;
    } else if (std::strcmp(which, "about") == 0) {
        const orvalen::plugin::AboutDialog dialog(orvalen::plugin::AboutDialog::Params{});
        registered = fontsRegistered();
    } else if (std::strcmp(which, "agent") == 0) {
        QString answer;
        QThread *worker = QThread::create([&answer] { answer = ProbeAgent::run(FontProbe{}); });
        QObject::connect(worker, &QThread::finished, &application, &QCoreApplication::quit);
        worker->start();
        QApplication::exec();
        worker->wait();
        delete worker;
        registered = answer == QStringLiteral("1");
    } else {
        return 2;
    }
    std::printf("%s\n", registered ? "registered" : "missing");
    return registered ? 0 : 4;
}
