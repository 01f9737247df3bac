#include "src/system_tray.h"

#include "src/about_dialog.h"
#include "src/dialog_buttons_style.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace orvalen::plugin;

namespace {

const TrayEdition kOwn{"OrvalenPlugin", "orvalen.plugin", ":/orvalen_plugin/"};
const TrayEdition kPortal{"Циворплагин", "civora.plugin", ":/civora_plugin/"};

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

} // namespace

TEST(SystemTrayTest, MenuPerEdition)
{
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

TEST(SystemTrayTest, VisibilityFollowsTheSmallestId)
{
    const std::int64_t self = SystemTray::ownProcessId();

    struct Case
    {
        bool before;
        std::set<std::int64_t> pids;
        bool after;
    };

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
        tray.setVisible(c.before);
        tray.updateVisibility(c.pids);
        EXPECT_EQ(c.after, tray.isVisible()) << c.pids.size();
    }
}

TEST(SystemTrayTest, HostRunsWithoutATray)
{
    // The offscreen platform has no system tray.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(nullptr, createSystemTray(kOwn));
}

TEST(SystemTrayTest, ProcessIdsHoldThisProcess)
{
    EXPECT_EQ(1u, SystemTray::processIds().count(SystemTray::ownProcessId()));
}

TEST(AboutDialogTest, LayoutAndButtons)
{
    AboutDialog dialog({"OrvalenPlugin", ":/none_32.png", "About <b>text</b>", ":/none_64.png"});
    EXPECT_EQ("OrvalenPlugin", dialog.windowTitle().toStdString());
    EXPECT_EQ(Qt::WindowModal, dialog.windowModality());
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);

    const auto labels = dialog.findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->text() == "OrvalenPlugin<br/><br/>About <b>text</b>" && label->wordWrap()
               && label->openExternalLinks();
    }));
    const auto boxes = dialog.findChildren<QDialogButtonBox *>();
    ASSERT_EQ(1, boxes.size());
    const auto buttons = boxes.front()->buttons();
    ASSERT_EQ(1, buttons.size());
    EXPECT_EQ("Close", buttons.front()->text().toStdString());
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
    dialog.setResult(QDialog::Accepted);

    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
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
    EXPECT_EQ(0, style.styleHint(QStyle::SH_DialogButtonBox_ButtonsHaveIcons));
    for (const auto hint : {QStyle::SH_DialogButtonLayout,
                            QStyle::SH_Menu_Scrollable,
                            QStyle::SH_MessageBox_TextInteractionFlags}) {
        EXPECT_EQ(base->styleHint(hint), style.styleHint(hint)) << hint;
    }
}
