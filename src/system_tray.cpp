#include "src/system_tray.h"

#include "src/about_dialog.h"
#include "src/host_processes.h"
#include "ui/fonts.h"
#include "ui/gui_registry.h"
#include "ui/worker.h"
#include "winapi/crash_handler.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImageReader>
#include <QPixmap>
#include <QTimerEvent>

#include <boost/log/trivial.hpp>

namespace orvalen::plugin {

namespace {

constexpr int kWatcherInterval = 60000;
constexpr char kOwnEdition[] = "orvalen.plugin";
constexpr int kAboutYear = 2024;

const std::uint32_t ownPid = winapi::GetCurrentProcessId();

/// The folder of the icons' marks; none (no marks) when the private temporary folder cannot
/// be had.
boost::filesystem::path marksFolder(boost::filesystem::path given)
{
    if (!given.empty()) {
        return given;
    }
    try {
        return TrayMark::defaultFolder();
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "tray: no folder for the icon's mark: " << e.what();
        return {};
    }
}

} // namespace

SystemTray::SystemTray(TrayEdition edition, boost::filesystem::path marks)
    : QSystemTrayIcon(nullptr)
    , edition(std::move(edition))
    , mark(marksFolder(std::move(marks)), TrayMark::currentDisplay())
{
    startTimer(kWatcherInterval, Qt::CoarseTimer);
    watchTrayWindow();
}

void SystemTray::watchTrayWindow()
{
    // The X11 platform reports a system tray that comes or goes through a signal of its native
    // interface, which is a QObject (its only base); other platforms have no such signal.
    auto *native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface());
    if (native == nullptr
        || native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") < 0) {
        return;
    }
    connect(native, SIGNAL(systemTrayWindowChanged(QScreen *)), this, SLOT(onTrayWindowChanged()));
}

void SystemTray::onTrayWindowChanged()
{
    setTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable());
}

void SystemTray::setTrayAvailable(bool available)
{
    // A tray there at start-up is no tray that appeared.
    const bool late = !firstLook;
    firstLook = false;
    const bool appeared = available && !trayPresent;
    const bool gone = !available && trayPresent;
    trayPresent = available;
    if (gone) {
        BOOST_LOG_TRIVIAL(info) << "tray: the system tray has gone";
        mark.set(false);
        // The icon's window is given up; a tray that comes again gets a new one.
        QSystemTrayIcon::setVisible(false);
        return;
    }
    if (!available) {
        return;
    }
    setupMenu();
    if (!mark.folder().empty()) {
        mark.set(true);
    }
    // Shown anew, so that the icon docks in the new tray.
    QSystemTrayIcon::setVisible(false);
    QSystemTrayIcon::setVisible(chosen);
    if (appeared && late) {
        BOOST_LOG_TRIVIAL(info) << "tray: a system tray appeared, the icon is made";
        startWatcher();
    }
}

SystemTray::~SystemTray() = default;

std::int64_t SystemTray::ownProcessId()
{
    return static_cast<std::int64_t>(ownPid);
}

SystemTray &SystemTray::setupToolTip()
{
    setToolTip(QString::fromUtf8(edition.productName.c_str()));
    return *this;
}

SystemTray &SystemTray::setupIcon()
{
    // Read as PNG only: a reader that may guess the format offers the picture to every image
    // plug-in first, which loads them all at the host's start.
    QImageReader reader(QString::fromStdString(edition.resourcePath("logo_16x16.png")), "png");
    reader.setAutoDetectImageFormat(false);
    setIcon(QIcon(QPixmap::fromImage(reader.read(), Qt::AutoColor)));
    return *this;
}

SystemTray &SystemTray::setupMenu()
{
    if (menu) {
        return *this;
    }
    menu = std::make_unique<QMenu>();
    menu->setContextMenuPolicy(Qt::CustomContextMenu);
    menu->addSection(QString::fromUtf8(edition.productName.c_str()));
    if (edition.name == kOwnEdition) {
        menu->addAction(tr("About"), this, &SystemTray::showAbout, QKeySequence());
        menu->addSeparator();
    }
    menu->addAction(tr("Exit"), this, &SystemTray::exitAll, QKeySequence());
    // Desktops of this platform show the menu that is installed on the icon; where the
    // icon only reports the click, the menu is opened here.
    setContextMenu(menu.get());
    // The menu is a dialog's kind of widget: it shows the fonts the dialogs register.
    connect(menu.get(), &QMenu::aboutToShow, [] { ui::ensureFonts(); });
    connect(this, &QSystemTrayIcon::activated, this, &SystemTray::onActivated);
    return *this;
}

void SystemTray::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Context && menu && !menu->isVisible()) {
        menu->exec(QCursor::pos());
    }
}

void SystemTray::timerEvent(QTimerEvent *)
{
    // Without a tray there is no icon to choose; with one, the icon is there even when its
    // mark could not be written.
    if (!trayPresent) {
        return;
    }
    startWatcher();
}

namespace {

std::set<std::int64_t> hostsWithIcon(const boost::filesystem::path &marks)
{
    return TrayMark::withIcon(marks, TrayMark::currentDisplay(), hostProcessIds());
}

} // namespace

void SystemTray::startWatcher()
{
    if (watcherRunning) {
        return;
    }
    watcherRunning = true;
    const boost::filesystem::path marks = mark.folder();
    auto *worker =
        new Worker<std::set<std::int64_t>>(this, [marks] { return hostsWithIcon(marks); });
    worker->addResultHandler(
        [this](const std::set<std::int64_t> &pids) { updateVisibility(pids); });
    worker->setErrorHandler([](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "update pid info failed, reason: " << e.what();
        } catch (...) {}
    });
    // Handlers run only while the tray exists, so `this` is valid in them.
    worker->setFinishedHandler([this] { watcherRunning = false; });
    worker->start();
}

std::set<std::int64_t> SystemTray::processIds() const
{
    return hostsWithIcon(mark.folder());
}

void SystemTray::updateVisibility(const std::set<std::int64_t> &marked)
{
    std::set<std::int64_t> pids = marked;
    // A host whose icon has no mark (its folder could not be had) still shows one, so it
    // counts itself in: it yields to a smaller host that others can see.
    if (trayPresent) {
        pids.insert(ownProcessId());
    }
    if (pids.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "update pid info failed, reason: pids empty";
        return;
    }
    chosen = *pids.begin() == ownProcessId();
    setVisible(chosen);
}

void SystemTray::exitAll()
{
    hide();
    endAllHostProcesses();
}

void SystemTray::showAbout()
{
    const QString product = QString::fromUtf8(edition.productName.c_str());
    AboutDialog::Params params;
    params.title = product;
    params.iconPath = QString::fromStdString(edition.resourcePath("logo_32x32.png"));
    params.text = tr("%0 signs documents and requests of web pages with the keys of your "
                     "tokens and cryptographic providers.<br/><br/>"
                     "&copy; %1 Orvalen<br/>"
                     "<a href=\"https://orvalen.example\">orvalen.example</a>, "
                     "support@orvalen.example, +7 000 000-00-00")
                      .replace("%0", product)
                      .replace("%1", QString::number(kAboutYear));
    params.pixmapPath = QString::fromStdString(edition.resourcePath("logo_64x64.png"));
    AboutDialog dialog(params);
    dialog.exec();
}

TrayEdition trayEditionOf(const ui::GuiRegistry &registry)
{
    const auto &impl = registry.impl();
    return {impl.productName(), impl.name(), impl.resourcePath("")};
}

std::unique_ptr<SystemTray> createSystemTray()
{
    ui::initResources();
    return createSystemTray(trayEditionOf(ui::GuiRegistry::instance()));
}

std::unique_ptr<SystemTray> createSystemTray(TrayEdition edition)
{
    auto tray = std::make_unique<SystemTray>(std::move(edition));
    tray->setupToolTip().setupIcon();
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (!available) {
        BOOST_LOG_TRIVIAL(info) << "tray: no system tray available, the icon is made once one "
                                   "appears";
    }
    tray->setTrayAvailable(available);
    QObject::connect(QCoreApplication::instance(),
                     &QCoreApplication::aboutToQuit,
                     tray.get(),
                     &QSystemTrayIcon::hide);
    return tray;
}

} // namespace orvalen::plugin
