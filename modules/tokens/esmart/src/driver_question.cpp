/*
 * Supplies the real seams of the driver check: the registry lookup, the administrator test, the
 * installer runner and the Yes/No box. The check calls the question from a worker thread, and the
 * agent's dialog hands its answer back as a string, which the question seam turns into a bool. The
 * GUI thread is kept from asking by the seam that tests whether a question is possible.
 */
#include "driver_check.h"
#include "environment/process_once.h"
#include "folders/private_folder.h"
#include "shared/path_registry.h"
#include "ui/gui_registry.h"
#include "ui/person_available.h"
#include "ui/ui_agent.h"
#include "winapi/elevation.h"
#include "winapi/registry.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QThread>

#include <boost/log/trivial.hpp>

namespace orvalen::plugin::module {

namespace {

/// The question of the driver box; the answer is "1" for Yes, empty otherwise.
struct DriverQuestion
{};

using QuestionAgent = ui::qt::UiAgent<QMessageBox, DriverQuestion>;

} // namespace
} // namespace orvalen::plugin::module

namespace orvalen::plugin::ui::qt {

// This specialisation has to sit in the agent's own namespace and come before the use of `run`
// below, which would otherwise instantiate the general template.
template <>
bool module::QuestionAgent::runDialog()
{
    if (!personAvailable()) {
        return false;
    }
    QMessageBox box;
    box.setWindowIcon(
        QPixmap(QString::fromStdString(GuiRegistry::instance().resourcePath("logo_32x32.png")))
            .scaled(32, 32));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QStringLiteral("Внимание"));
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Нет"));
    box.setText(QStringLiteral("Отсутствуют драйверы ESMART.<br>Произвести установку "
                               "драйверов?<br>[ требуются права администратора ]"));
    const bool yes = box.exec() == QMessageBox::Yes;
    // Only Yes gives a non-empty result; closing the box in another way counts as No.
    outcome->result = yes ? QStringLiteral("1") : QString();
    return yes;
}

} // namespace orvalen::plugin::ui::qt

namespace orvalen::plugin::module {

namespace {

const std::string &driverKey()
{
    static const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\";
    return key;
}

bool hasEsmartDrivers()
{
    const auto root = winapi::registryRoot(PathRegistry::dataDir());
    // The registry stand-in reads nothing from a folder others could fill: the log says why.
    const auto state = folders::folderState(root.string());
    // The registry is read on every check, so the refusal is keyed by folder path to keep the log
    // from repeating it.
    if (!folders::usable(state) && plugin_first_in_process(("refused " + root.string()).c_str())) {
        BOOST_LOG_TRIVIAL(error) << "esmart: the registry folder " << root.string()
                                 << " is not read: it " << folders::refusal(state);
    }
    // One child key in either view is enough; the key existing without children does not count as
    // a driver.
    return !winapi::registryChildKeys(root, winapi::RegistryView::Native64, driverKey()).empty()
           || !winapi::registryChildKeys(root, winapi::RegistryView::Wow32, driverKey()).empty();
}

// Without an application object there is no GUI thread, so the answer is false.
bool onGuiThread()
{
    const auto *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace

DriverSeams systemDriverSeams()
{
    DriverSeams seams;
    seams.registered = hasEsmartDrivers;
    seams.administrator = [] {
        // Evaluated on first use and kept for the life of the process.
        static const bool administrator = winapi::isAdministrator();
        return administrator;
    };
    seams.installer = winapi::runInstallerScript;
    seams.question = [] { return !QuestionAgent::run(DriverQuestion{}).isEmpty(); };
    seams.canAsk = [] { return !onGuiThread() && ui::personAvailable(); };
    return seams;
}

} // namespace orvalen::plugin::module
