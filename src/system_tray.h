#pragma once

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

/// The tray icon that every host process makes. Only one icon stays on screen: every minute
/// each process lists the host processes and shows its icon only when it has the smallest
/// id. The menu offers About (own edition only) and Exit, which ends every host process.
class SystemTray final : public QSystemTrayIcon
{
    Q_OBJECT

public:
    /// Makes the icon and its menu and starts the watcher's 60-second timer.
    explicit SystemTray(TrayEdition edition);
    ~SystemTray() override;

    SystemTray(const SystemTray &) = delete;
    SystemTray &operator=(const SystemTray &) = delete;

    SystemTray &setupToolTip();
    SystemTray &setupIcon();
    SystemTray &setupMenu();

    /// The ids of the host processes of this user (runs on a pool thread).
    static std::set<std::int64_t> processIds();

    /// The watcher's result: visible exactly when the smallest id is this process's.
    void updateVisibility(const std::set<std::int64_t> &pids);

    /// The Exit command: hides the icon and ends every host process, this one last.
    void exitAll();

    /// The About command: runs the About box modally.
    void showAbout();

    /// This process's id, read once at start-up.
    static std::int64_t ownProcessId();

    const QMenu &trayMenu() const { return menu; }

    /// True while a watcher started by a tick has not reported yet.
    bool watcherBusy() const { return watcherRunning; }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    TrayEdition edition;
    QMenu menu;
    /// Set while a watcher runs; a tick that finds it set is skipped.
    bool watcherRunning = false;
};

/// The tray of the host's start-up: set up (tool tip, icon, menu), shown, and hidden when
/// the application is about to quit. Null when the desktop has no system tray; the host then
/// runs without one.
std::unique_ptr<SystemTray> createSystemTray(TrayEdition edition);

/// What the tray shows of the selected edition of `registry`.
TrayEdition trayEditionOf(const ui::GuiRegistry &registry);

/// The tray of the host's start-up for the edition of `ui::GuiRegistry::instance()`: the
/// tray step of the host's start-up (after the session start-up). Throws what the registry
/// throws when the user configuration cannot be read.
std::unique_ptr<SystemTray> createSystemTray();

} // namespace orvalen::plugin
