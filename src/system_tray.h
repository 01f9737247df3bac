#pragma once

#include "src/tray_marks.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace orvalen::plugin {

namespace ui {
class GuiRegistry;
} // namespace ui

/// What the tray shows of the edition: the product name (UTF-8), the edition's name
/// ("orvalen.plugin" or "civora.plugin") and the prefix of its resources.
struct TrayEdition
{
    std::string productName;
    std::string name;
    std::string resourcePrefix;

    std::string resourcePath(const std::string &fileName) const
    {
        return resourcePrefix + fileName;
    }
};

/// The tray icon that every host process makes, also when the system tray appears only after
/// the host started (and again when it comes back). Only one icon stays on screen: every minute
/// each process lists the host processes that have an icon to show and shows its own only
/// when it has the smallest id. The menu offers About (own edition only) and Exit, which ends
/// every host process.
class SystemTray final : public QSystemTrayIcon
{
    Q_OBJECT

public:
    /// Makes the icon and starts the watcher's 60-second timer. The marks of the hosts that
    /// have an icon lie in `marks` (`TrayMark::defaultFolder` when empty).
    explicit SystemTray(TrayEdition edition, boost::filesystem::path marks = {});
    ~SystemTray() override;

    SystemTray(const SystemTray &) = delete;
    SystemTray &operator=(const SystemTray &) = delete;

    SystemTray &setupToolTip();
    SystemTray &setupIcon();
    /// Makes the menu once and installs it on the icon; a later call changes nothing. A tray
    /// that becomes available makes it too: without one no widget is made, so the host's
    /// start sets up no font.
    SystemTray &setupMenu();

    /// The ids of the host processes of this user that have an icon to show on this display
    /// (runs on a pool thread).
    std::set<std::int64_t> processIds() const;

    /// The watcher's result, the hosts with a marked icon: visible exactly when the smallest
    /// of them, and of this process while a tray is there, is this process.
    void updateVisibility(const std::set<std::int64_t> &marked);

    /// Follows the system tray: when one is there the icon is made (and marked as one to
    /// show), shown unless the watcher chose another host's, and a watcher started at once;
    /// when it has gone the icon is given up until a tray comes again.
    void setTrayAvailable(bool available);

    /// Whether this host has an icon to show: a system tray is there and the icon is made.
    bool hasIcon() const { return mark.isSet(); }

    /// The Exit command: hides the icon and ends every host process, this one last.
    void exitAll();

    /// The About command: runs the About box modally.
    void showAbout();

    /// This process's id, read once at start-up.
    static std::int64_t ownProcessId();

    /// The menu; only after `setupMenu`.
    const QMenu &trayMenu() const { return *menu; }

    /// True while a watcher started by a tick has not reported yet.
    bool watcherBusy() const { return watcherRunning; }

protected:
    void timerEvent(QTimerEvent *event) override;

private Q_SLOTS:
    void onTrayWindowChanged();

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void startWatcher();
    /// Connects to the platform's report of a system tray that comes or goes, where it has one.
    void watchTrayWindow();

    TrayEdition edition;
    std::unique_ptr<QMenu> menu;
    TrayMark mark;
    /// The watcher's latest choice: whether this host's icon is the one to show.
    bool chosen = true;
    /// Whether a system tray was there at the latest look.
    bool trayPresent = false;
    /// Set until the first look at the tray.
    bool firstLook = true;
    /// Set while a watcher runs; a tick that finds it set is skipped.
    bool watcherRunning = false;
};

/// The tray of the host's start-up: set up (tool tip, icon, menu), shown when the desktop has
/// a system tray (else once one appears), and hidden when the application is about to quit.
std::unique_ptr<SystemTray> createSystemTray(TrayEdition edition);

/// What the tray shows of the selected edition of `registry`.
TrayEdition trayEditionOf(const ui::GuiRegistry &registry);

/// The tray of the host's start-up for the edition of `ui::GuiRegistry::instance()`: the
/// tray step of the host's start-up (after the session start-up). Throws what the registry
/// throws when the user configuration cannot be read.
std::unique_ptr<SystemTray> createSystemTray();

} // namespace orvalen::plugin
