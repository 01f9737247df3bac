/*
 * Checks the tray icon's menu, its visibility and its About box without a real system tray, on
 * Qt's offscreen platform. The tests stand in for the desktop: setTrayAvailable makes a tray come
 * and go, and a timer event sent by hand starts the watcher. The watcher collects the ids of the
 * hosts that have a mark in a folder, and updateVisibility then shows the icon only in the host
 * with the smallest id. Tests that use marks do so in a temporary folder, so that other hosts on
 * the machine cannot change the outcome.
 */
#include "src/system_tray.h"

#include "src/about_dialog.h"
#include "src/dialog_buttons_style.h"
#include "testing/screenshot.h"
#include "ui/gui_registry.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTimerEvent>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace orvalen::plugin;

namespace {

// The fields are the product name, the edition name and the resource prefix.
// EditionsFromTheGuiRegistry compares both constants with the registry, so a change there has to
// be made here too.
const TrayEdition kOwn{"OrvalenPlugin", "orvalen.plugin", ":/orvalen_plugin/"};
const TrayEdition kPortal{"Циворплагин", "civora.plugin", ":/civora_plugin/"};

// Turns a menu into strings that can be compared at once: an action gives its text, a separator
// with a title gives the title in brackets, and a bare separator gives a hyphen.
std::vector<std::string> describe(const QMenu &menu)
{
    std::vector<std::string> items;
    for (const QAction *action : menu.actions()) {
        if (action->isSeparator()) {
            items.push_back(action->text().isEmpty() ? "-"
                                                     : "[" + action->text().toStdString() + "]");
        } else {
            items.push_back(action->text().toStdString());
        }
    }
    return items;
}

/// A folder of tray marks of the test's own, removed with the object.
struct PrivateMarks
{
    // Only picks a name that is not in use; the folder is not created here, so a test that needs
    // it to exist must create it.
    PrivateMarks()
        : folder(boost::filesystem::temp_directory_path()
                 / boost::filesystem::unique_path("tray-marks-%%%%-%%%%"))
    {}

    ~PrivateMarks()
    {
        // With an error code remove_all does not throw on a file system error, which a destructor
        // must not do. A folder that was never made is no error either.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    const boost::filesystem::path folder;
};

} // namespace

TEST(SystemTrayTest, MenuPerEdition)
{
    // Each set-up call returns the tray, so the calls can be chained. The other edition gets
    // neither the About entry nor the separator before Exit.
    SystemTray own(kOwn);
    own.setupToolTip().setupMenu();
    EXPECT_EQ((std::vector<std::string>{"[OrvalenPlugin]", "About", "-", "Exit"}),
              describe(own.trayMenu()));
    EXPECT_EQ("OrvalenPlugin", own.toolTip().toStdString());
    EXPECT_EQ(&own.trayMenu(), own.contextMenu());

    SystemTray portal(kPortal);
    portal.setupToolTip().setupMenu();
    EXPECT_EQ((std::vector<std::string>{"[Циворплагин]", "Exit"}), describe(portal.trayMenu()));
    EXPECT_EQ("Циворплагин", portal.toolTip().toStdString());
}

TEST(SystemTrayTest, TheMenuIsMadeOnceATrayIsThereAndOnlyOnce)
{
    // Declared before the tray, so it is destroyed after it and the folder is removed only when
    // the tray no longer uses it.
    const PrivateMarks marks;
    SystemTray tray(kOwn, marks.folder);
    tray.setupToolTip().setupIcon();
    // No tray: no menu, so no widget and no font is made.
    tray.setTrayAvailable(false);
    EXPECT_EQ(tray.contextMenu(), nullptr);

    tray.setTrayAvailable(true);
    ASSERT_NE(tray.contextMenu(), nullptr);
    // The address is kept to tell the same menu from a new one with the same entries. The count of
    // four at the end shows that setupMenu did not add the entries a second time.
    const QMenu *made = tray.contextMenu();
    EXPECT_EQ(made, &tray.trayMenu());
    EXPECT_EQ((std::vector<std::string>{"[OrvalenPlugin]", "About", "-", "Exit"}),
              describe(tray.trayMenu()));
    // A tray that goes and comes again, and another set-up, keep the one menu.
    tray.setTrayAvailable(false);
    tray.setTrayAvailable(true);
    tray.setupMenu();
    EXPECT_EQ(tray.contextMenu(), made);
    EXPECT_EQ(describe(tray.trayMenu()).size(), 4u);
}

TEST(SystemTrayTest, VisibilityFollowsTheSmallestId)
{
    const std::int64_t self = SystemTray::ownProcessId();

    struct Case
    {
        bool before;
        std::set<std::int64_t> pids;
        bool after;
    };

    // The ids are relative to this process, whose own id differs from run to run. The icon shows
    // when the smallest id in the set is its own. In the last case self is smaller than self + 1,
    // but it is not in the set, so the icon is hidden.
    const std::vector<Case> cases = {
        {true, {}, true}, // nothing known: left as it is
        {false, {}, false},
        {false, {self}, true},           // alone
        {false, {self, self + 1}, true}, // the smallest
        {true, {self - 1, self}, false}, // another one is smaller
        {true, {self + 1}, false},       // not in the list
    };
    SystemTray tray(kOwn);
    for (const auto &c : cases) {
        // All cases share one tray, so each sets its starting state and does not depend on the
        // case before it.
        tray.setVisible(c.before);
        tray.updateVisibility(c.pids);
        EXPECT_EQ(c.after, tray.isVisible()) << c.pids.size();
    }
}

TEST(SystemTrayTest, EditionsFromTheGuiRegistry)
{
    ui::initResources();
    const TrayEdition own = trayEditionOf(ui::GuiRegistry("orvalen.plugin"));
    EXPECT_EQ(kOwn.productName, own.productName);
    EXPECT_EQ(kOwn.name, own.name);
    EXPECT_EQ(kOwn.resourcePrefix, own.resourcePrefix);
    const TrayEdition portal = trayEditionOf(ui::GuiRegistry("civora.plugin"));
    EXPECT_EQ(kPortal.productName, portal.productName);
    EXPECT_EQ(kPortal.name, portal.name);
    EXPECT_EQ(kPortal.resourcePrefix, portal.resourcePrefix);

    for (const auto &edition : {own, portal}) {
        SystemTray tray(edition);
        tray.setupIcon();
        EXPECT_FALSE(tray.icon().isNull()) << edition.name;
    }
}

TEST(SystemTrayTest, TickRunsTheWatcherAndSkipsWhileItRuns)
{
    const PrivateMarks marks;
    SystemTray tray(kOwn, marks.folder);
    // Sent straight to the tray, so the test need not wait for a real timer. The tray accepts it
    // although it has no timer of the test's making.
    QTimerEvent tick(1);
    // No tray, no icon: nothing to choose.
    QCoreApplication::sendEvent(&tray, &tick);
    EXPECT_FALSE(tray.watcherBusy());

    tray.setTrayAvailable(true);
    // Hides the icon that the arrival of the tray has just shown. Its being visible at the end is
    // then the watcher's doing and not a leftover.
    tray.setVisible(false);
    QCoreApplication::sendEvent(&tray, &tick);
    EXPECT_TRUE(tray.watcherBusy());
    QCoreApplication::sendEvent(&tray, &tick); // skipped: the first one still runs
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // No event loop runs in the test, so events are handled by hand until the watcher is done. The
    // deadline turns a watcher that never ends into a failure instead of a hang.
    while (tray.watcherBusy() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_FALSE(tray.watcherBusy());
    // The only host with an icon in the tray's folder of marks is this one.
    EXPECT_EQ(tray.processIds(), std::set<std::int64_t>{SystemTray::ownProcessId()});
    EXPECT_TRUE(tray.isVisible());
}

// A host whose mark cannot be written (its folder lies under a file) shows its icon all the
// same, so its watcher still runs and it yields to a smaller host.
TEST(SystemTrayTest, AnIconWithoutItsMarkStillTakesPartInTheChoice)
{
    const PrivateMarks marks;
    boost::filesystem::create_directories(marks.folder);
    // A regular file stands where the marks' parent folder would have to be, so the folder below
    // it cannot be created and no mark can be written.
    const boost::filesystem::path blocker = marks.folder / "file";
    std::ofstream(blocker.string()) << "not a folder";
    SystemTray tray(kOwn, blocker / "tray");
    tray.setTrayAvailable(true);
    // Here hasIcon is false although the icon is visible, so the two must not be used in place of
    // each other.
    ASSERT_FALSE(tray.hasIcon());
    EXPECT_TRUE(tray.isVisible());

    QTimerEvent tick(1);
    QCoreApplication::sendEvent(&tray, &tick);
    EXPECT_TRUE(tray.watcherBusy());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (tray.watcherBusy() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_FALSE(tray.watcherBusy());
    EXPECT_TRUE(tray.isVisible()); // no marked host: this one is the only icon

    const std::int64_t self = SystemTray::ownProcessId();
    // Without a mark this host is never in the set, so it compares its own id with those given:
    // self + 1 leaves the icon, self - 1 hides it. A marked host would hide in both cases.
    tray.updateVisibility({self + 1});
    EXPECT_TRUE(tray.isVisible());
    tray.updateVisibility({self - 1});
    EXPECT_FALSE(tray.isVisible());
}

TEST(SystemTrayTest, AboutShowsTheProductAndClosesOnEscape)
{
    ui::initResources();
    SystemTray tray(trayEditionOf(ui::GuiRegistry("orvalen.plugin")));
    std::string title;
    std::string text;
    bool hasIcon = false;
    // Queued before showAbout, which blocks. The timer fires inside the dialog's own event loop,
    // and the Escape sent there lets showAbout return. What the dialog shows is copied to locals
    // for the checks after that.
    QTimer::singleShot(0, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<AboutDialog *>(widget); dialog && dialog->isVisible()) {
                title = dialog->windowTitle().toStdString();
                hasIcon = !dialog->windowIcon().isNull();
                for (const QLabel *label : dialog->findChildren<QLabel *>()) {
                    text += label->text().toStdString();
                }
                // The picture has to be taken before the Escape key closes the dialog. The two
                // lower bounds reject a box that was drawn blank or nearly so.
                const auto shot =
                    orvalen::plugin::testing::saveScreenshot(*dialog, "orvalen", "about", "shown");
                EXPECT_FALSE(shot.file.isEmpty());
                EXPECT_EQ(shot.size, dialog->size());
                EXPECT_GT(shot.colours, 16);
                EXPECT_GT(shot.unlike, 0.01);
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(dialog, &press);
            }
        }
    });
    tray.showAbout(); // returns once Escape closed the box

    EXPECT_EQ("OrvalenPlugin", title);
    EXPECT_TRUE(hasIcon);
    // Position 0 means that the joined text of all labels starts with the product name, so a label
    // found earlier, such as one that holds only a picture, must have no text.
    EXPECT_EQ(0u, text.find("OrvalenPlugin<br/><br/>OrvalenPlugin signs")) << text;
    EXPECT_NE(std::string::npos, text.find("&copy; 2024 Orvalen")) << text;
}

TEST(SystemTrayTest, HostRunsWithoutATrayUntilOneAppears)
{
    // The offscreen platform has no system tray: the tray waits for one, with no icon.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const auto tray = createSystemTray(kOwn);
    ASSERT_NE(nullptr, tray);
    EXPECT_FALSE(tray->hasIcon());
    EXPECT_FALSE(tray->isVisible());
}

// A host counts in the watcher's choice only while it has an icon to show: from the moment a
// tray is there until it goes, and a tray that comes back makes the icon again.
TEST(SystemTrayTest, ProcessIdsHoldThisProcessWhileItHasAnIcon)
{
    const PrivateMarks marks;
    SystemTray tray(kOwn, marks.folder);
    tray.setupIcon();
    const auto self = std::set<std::int64_t>{SystemTray::ownProcessId()};
    EXPECT_TRUE(tray.processIds().empty());
    // Setting up the icon alone did not list the process; a tray must be there. The second and
    // third rounds show that the icon and its mark are made again after a tray has gone.
    for (int round = 0; round < 3; ++round) {
        tray.setTrayAvailable(true);
        EXPECT_TRUE(tray.hasIcon());
        EXPECT_TRUE(tray.isVisible());
        EXPECT_EQ(tray.processIds(), self) << round;
        tray.setTrayAvailable(false);
        EXPECT_FALSE(tray.hasIcon());
        EXPECT_FALSE(tray.isVisible());
        EXPECT_TRUE(tray.processIds().empty()) << round;
    }
    // A host the watcher told to hide its icon keeps it hidden when the tray comes back.
    tray.updateVisibility({SystemTray::ownProcessId() - 1, SystemTray::ownProcessId()});
    // The choice was made while no tray was there and is remembered: the host has its icon again
    // and counts for the others, but keeps it hidden because a smaller id was in the set.
    tray.setTrayAvailable(true);
    EXPECT_TRUE(tray.hasIcon());
    EXPECT_FALSE(tray.isVisible());
}

TEST(AboutDialogTest, LayoutAndButtons)
{
    AboutDialog dialog({"OrvalenPlugin", ":/none_32.png", "About <b>text</b>", ":/none_64.png"});
    EXPECT_EQ("OrvalenPlugin", dialog.windowTitle().toStdString());
    EXPECT_EQ(Qt::WindowModal, dialog.windowModality());
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);

    const auto labels = dialog.findChildren<QLabel *>();
    // The product name and the text are joined by two line breaks in one label. The search does
    // not depend on how many labels there are or on their order.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->text() == "OrvalenPlugin<br/><br/>About <b>text</b>" && label->wordWrap()
               && label->openExternalLinks();
    }));
    const auto boxes = dialog.findChildren<QDialogButtonBox *>();
    ASSERT_EQ(1, boxes.size());
    const auto buttons = boxes.front()->buttons();
    ASSERT_EQ(1, buttons.size());
    EXPECT_EQ("Close", buttons.front()->text().toStdString());
    // A widget without a style of its own returns the application's, so the cast proves that the
    // button box was given this one.
    EXPECT_NE(nullptr, qobject_cast<ui::DialogButtonsStyle *>(boxes.front()->style()));

    dialog.show();
    buttons.front()->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(QDialog::Rejected, dialog.result());
}

TEST(AboutDialogTest, EscapeCloses)
{
    AboutDialog dialog({"OrvalenPlugin", "", "", ""});
    dialog.show();
    // Rejected is also the result of a new dialog. Setting Accepted first makes sure that the
    // Rejected at the end comes from the Escape key.
    dialog.setResult(QDialog::Accepted);

    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
    // A new event starts out as accepted, so it is cleared first; only then does isAccepted tell
    // what the dialog did. By accepting the override the dialog claims the key, which Qt then
    // delivers as a plain key press instead of a shortcut. Escape with Shift is not claimed.
    override.ignore();
    EXPECT_TRUE(QApplication::sendEvent(&dialog, &override));
    EXPECT_TRUE(override.isAccepted());
    QKeyEvent withShift(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::ShiftModifier);
    withShift.ignore();
    QApplication::sendEvent(&dialog, &withShift);
    EXPECT_FALSE(withShift.isAccepted());

    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &press);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(QDialog::Rejected, dialog.result());
}

TEST(DialogButtonsStyleTest, OnlyButtonIconsChange)
{
    ui::DialogButtonsStyle style;
    QStyle *base = QApplication::style();
    // Zero turns the icons on dialog buttons off. The hints below must match the application's
    // style, so that using this style changes nothing else among them.
    EXPECT_EQ(0, style.styleHint(QStyle::SH_DialogButtonBox_ButtonsHaveIcons));
    for (const auto hint : {QStyle::SH_DialogButtonLayout,
                            QStyle::SH_Menu_Scrollable,
                            QStyle::SH_MessageBox_TextInteractionFlags}) {
        EXPECT_EQ(base->styleHint(hint), style.styleHint(hint)) << hint;
    }
}
