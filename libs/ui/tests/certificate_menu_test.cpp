// The certificate menu as a person meets it: every card whole and inside the screen, the
// keyboard from the search field, dialogs that fit a small screen, and a disabled button that
// looks disabled. The tests run on the offscreen platform's 800x600 screen and, started by
// menu_screens_test.py, on virtual X displays of 1280x1024 and 800x600 with a window manager.
#include "ui/certificate_menu.h"

#include "dialog_testing.h"
#include "signing_testing.h"
#include "testing/screenshot.h"
#include "ui/certificate_loader.h"
#include "ui/certificate_texts.h"
#include "ui/civora_visualization_dialog.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_visualization_dialog.h"
#include "ui/pin_dialog.h"
#include "ui/text_wrap_label.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::ListSources;
using fixtures::makeDevice;

/// The edition's shipped style sheet on the whole application, as the host sets it.
class EditionStyle final
{
public:
    EditionStyle()
    {
        qApp->setStyleSheet(testing::readStyleSheet(
            QString::fromStdString(GuiRegistry::instance().impl().styleSheet())));
    }

    ~EditionStyle() { qApp->setStyleSheet(QString()); }

    EditionStyle(const EditionStyle &) = delete;
    EditionStyle &operator=(const EditionStyle &) = delete;
};

/// Runs `act` on the certificate menu once it is open; a menu still open afterwards is
/// closed. True when the menu was met. A menu that opens without becoming the active popup
/// is closed after the patience of the tests, so that its loop ends.
class OnOpenMenu final
{
public:
    explicit OnOpenMenu(std::function<void(CertificateMenu &)> act)
    {
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, [this, act] {
            auto *menu = qobject_cast<CertificateMenu *>(QApplication::activePopupWidget());
            if (clock.elapsed() > fixtures::patienceMs) {
                for (auto *widget : QApplication::topLevelWidgets()) {
                    if (qobject_cast<CertificateMenu *>(widget)) {
                        widget->close();
                    }
                }
                return;
            }
            if (!menu || !menu->isVisible()) {
                return;
            }
            poll.stop();
            met = true;
            act(*menu);
            if (menu->isVisible()) {
                menu->close();
            }
        });
        poll.start(10);
    }

    bool met = false;

private:
    QElapsedTimer clock;
    QTimer poll;
};

QPushButton *button(QWidget &dialog, const char *name)
{
    return dialog.findChild<QPushButton *>(QString::fromLatin1(name));
}

QLabel *card(QListWidget *list, int row)
{
    return qobject_cast<QLabel *>(list->itemWidget(list->item(row)));
}

/// Each card, scrolled into view, lies whole inside the list's viewport: its label holds all
/// of its lines, and no line is wider than the label.
void expectWholeCards(CertificateMenu &menu)
{
    QListWidget *list = menu.list();
    ASSERT_GT(list->count(), 0);
    const QRect screen = menu.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(menu.frameGeometry()))
        << "menu " << menu.frameGeometry().y() << "+" << menu.frameGeometry().height()
        << " on a screen of " << screen.height();
    for (int row = 0; row < list->count(); ++row) {
        SCOPED_TRACE(row);
        list->scrollToItem(list->item(row));
        QCoreApplication::processEvents();
        QLabel *label = card(list, row);
        ASSERT_NE(label, nullptr);
        const QRect shown(label->mapTo(list->viewport(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(list->viewport()->rect().contains(shown))
            << "card at " << shown.x() << "," << shown.y() << " " << shown.width() << "x"
            << shown.height() << " in a viewport of " << list->viewport()->width() << "x"
            << list->viewport()->height() << " hint " << list->item(row)->sizeHint().width()
            << " rect " << list->visualItemRect(list->item(row)).width() << " min "
            << label->minimumSize().width() << " minhint " << label->minimumSizeHint().width();
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
        QTextDocument text;
        text.setDefaultFont(label->font());
        text.setHtml(label->text());
        text.setTextWidth(label->contentsRect().width());
        EXPECT_LE(text.idealWidth(), label->contentsRect().width() + 1);
    }
}

class CertificateMenuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixtures::useOwnEdition();
        initResources();
    }

    /// Shows `dialog` and waits until its four certificates are loaded.
    static bool shownWithItsCertificates(BaseVisualizationDialog &dialog)
    {
        dialog.show();
        return fixtures::spinUntil(
            [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 4; });
    }

    /// A token entry with its picture and store name, a valid and an expired CryptoAPI
    /// entry, and one whose owner has 64 characters.
    static void fill(ListSources &lists)
    {
        auto &certs = CertificateFixtures::instance();
        lists.tokens.push_back({makeDevice("Rutoken ECP", "0001"), {certs.make("alice")}});
        lists.personal = {certs.make("bob"), certs.make("carol"), certs.make("long")};
    }
};

TEST_F(CertificateMenuTest, EveryCardIsWholeAndTheMenuInsideTheScreen)
{
    const EditionStyle style;
    ListSources lists;
    fill(lists);
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    ASSERT_TRUE(shownWithItsCertificates(dialog));
    bool expiredLineSeen = false;
    OnOpenMenu open([&](CertificateMenu &menu) {
        expectWholeCards(menu);
        for (int row = 0; row < menu.list()->count(); ++row) {
            expiredLineSeen = expiredLineSeen
                              || card(menu.list(), row)->text().contains("Certificate has expired");
        }
        // The wheel and the arrows move the list by pixels, not by whole cards.
        EXPECT_EQ(menu.list()->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    });
    button(dialog, "chooseCertificateButton")->click();
    EXPECT_TRUE(open.met);
    EXPECT_TRUE(expiredLineSeen);
}

TEST_F(CertificateMenuTest, TheKeyboardChoosesFromTheSearchFieldAndEscapeKeepsTheChoice)
{
    const EditionStyle style;
    ListSources lists;
    fill(lists);
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    ASSERT_TRUE(shownWithItsCertificates(dialog));
    const auto entries = dialog.certificateEntries();

    int marked = -1;
    OnOpenMenu choose([&](CertificateMenu &menu) {
        // Right after opening, the keys go to the search field.
        ASSERT_EQ(QApplication::focusWidget(), menu.searchEdit());
        QTest::keyClicks(QApplication::focusWidget(), "expired");
        EXPECT_EQ(menu.searchEdit()->text(), "expired");
        // The search marks after its delay: the expired card only.
        ASSERT_TRUE(fixtures::spinUntil(
            [&] { return menu.list()->selectionModel()->selectedRows().size() == 1; }));
        marked = menu.list()->selectionModel()->selectedRows().first().row();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        EXPECT_EQ(menu.list()->currentRow(), 1);
        EXPECT_TRUE(card(menu.list(), 1)->property("current").toBool());
        EXPECT_EQ(QApplication::focusWidget(), menu.searchEdit());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_FALSE(menu.isVisible());
    });
    // Opened from the keyboard: Space on the focused "Choose certificate".
    QPushButton *opener = button(dialog, "chooseCertificateButton");
    opener->setFocus();
    QTest::keyClick(opener, Qt::Key_Space);
    ASSERT_TRUE(choose.met);
    EXPECT_NE(entries[static_cast<size_t>(marked)].searchText.find("Certificate has expired"),
              std::string::npos);
    ASSERT_EQ(dialog.currentCertificate(), entries[1].certificate);
    EXPECT_TRUE(button(dialog, "signButton")->isEnabled());
    const auto owner = dialog.findChildren<TextWrapLabel *>().first();
    EXPECT_EQ(owner->fullText(), ownerLines(entries[1].certificate, false).join('\n'));

    // Down and Escape: the menu closes and the earlier choice stays.
    OnOpenMenu escape([&](CertificateMenu &menu) {
        ASSERT_EQ(QApplication::focusWidget(), menu.searchEdit());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(menu.isVisible());
    });
    button(dialog, "changeCertificateButton")->click();
    ASSERT_TRUE(escape.met);
    EXPECT_EQ(dialog.currentCertificate(), entries[1].certificate);

    // Return with no current row chooses nothing and leaves the menu open.
    OnOpenMenu nothing([&](CertificateMenu &menu) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_TRUE(menu.isVisible());
    });
    button(dialog, "changeCertificateButton")->click();
    ASSERT_TRUE(nothing.met);
    EXPECT_EQ(dialog.currentCertificate(), entries[1].certificate);
}

/// Where the label shows `text` (plain, in its rich text) or, for an empty `text`, its first
/// picture: the middle of the line, a few pixels into the first letter or the picture, in
/// the label's coordinates. Laid out as the label lays out its text: at its contents' width.
QPoint cardPoint(QLabel *label, const QString &text)
{
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setHtml(label->text());
    document.setDocumentMargin(0);
    document.setTextWidth(label->contentsRect().width());
    // Laid out now, so that every block has its lines.
    document.documentLayout()->documentSize();
    int position = -1;
    if (!text.isEmpty()) {
        // The first letters, between which the card may put marks that let a long word break.
        QString pattern;
        for (const QChar letter : text.left(5)) {
            pattern += QRegularExpression::escape(QString(letter)) + QStringLiteral("\\x{200B}?");
        }
        position = document.find(QRegularExpression(pattern)).selectionStart();
    } else {
        for (QTextBlock block = document.begin(); block.isValid() && position < 0;
             block = block.next()) {
            for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                if (fragment.fragment().charFormat().isImageFormat()) {
                    position = fragment.fragment().position();
                    break;
                }
            }
        }
    }
    if (position < 0) {
        ADD_FAILURE() << "the card shows no " << (text.isEmpty() ? "picture" : "such text");
        return label->rect().center();
    }
    const QTextBlock block = document.findBlock(position);
    const QTextLine line = block.layout()->lineForTextPosition(position - block.position());
    if (!line.isValid()) {
        ADD_FAILURE() << "the card's text is not laid out";
        return label->rect().center();
    }
    const QPointF inBlock(line.cursorToX(position - block.position()) + 4,
                          line.y() + line.height() / 2);
    const QPointF inDocument =
        document.documentLayout()->blockBoundingRect(block).topLeft() + inBlock;
    return label->contentsRect().topLeft() + inDocument.toPoint();
}

/// A press at `from` and a release at `to` (global points) of the left button, as a person's
/// mouse makes them: the press goes to the widget of `window` under the point, and so does
/// the release, which Qt hands to the widget pressed.
void pressAndRelease(QWidget &window, const QPoint &from, const QPoint &to)
{
    QWidget *pressed = window.childAt(window.mapFromGlobal(from));
    ASSERT_NE(pressed, nullptr) << "nothing of the window at " << from.x() << "," << from.y();
    QTest::mousePress(pressed, Qt::LeftButton, {}, pressed->mapFromGlobal(from));
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, pressed->mapFromGlobal(to));
}

/// The global point of `place` on the card in `row`, scrolled into view first.
QPoint onCard(CertificateMenu &menu, int row, const QPoint &place)
{
    QListWidget *list = menu.list();
    list->scrollToItem(list->item(row));
    QCoreApplication::processEvents();
    return card(list, row)->mapToGlobal(place);
}

TEST_F(CertificateMenuTest, AClickAnywhereOnACardChoosesItAndADragChoosesNothing)
{
    const EditionStyle style;
    ListSources lists;
    fill(lists);
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    ASSERT_TRUE(shownWithItsCertificates(dialog));
    const auto entries = dialog.certificateEntries();
    ASSERT_EQ(entries[0].store, "Rutoken ECP");

    struct Case
    {
        const char *name;
        int row;

        // The point on the card: where its owner's first line shows, its picture, or the
        // margin inside its top left corner.
        enum { text, picture, margin } place;
    };

    const Case cases[] = {
        {"the token card's picture", 0, Case::picture},
        {"an owner's name", 1, Case::text},
        {"the margin", 2, Case::margin},
        {"the long owner's name", 3, Case::text},
        {"the first card's name", 0, Case::text},
    };
    const char *opener = "chooseCertificateButton";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool pressedOnCard = false;
        OnOpenMenu click([&](CertificateMenu &menu) {
            QLabel *label = card(menu.list(), c.row);
            const QPoint place =
                c.place == Case::margin
                    ? QPoint(2, 2)
                    : cardPoint(
                        label,
                        c.place == Case::picture
                            ? QString()
                            : ownerLines(entries[static_cast<size_t>(c.row)].certificate, true)
                                  .first());
            const QPoint at = onCard(menu, c.row, place);
            QWidget *under = menu.childAt(menu.mapFromGlobal(at));
            pressedOnCard =
                under == label || (c.place == Case::margin && under && under->isAncestorOf(label));
            pressAndRelease(menu, at, at);
            EXPECT_FALSE(menu.isVisible());
        });
        button(dialog, opener)->click();
        ASSERT_TRUE(click.met);
        EXPECT_TRUE(pressedOnCard);
        EXPECT_EQ(dialog.currentCertificate(), entries[static_cast<size_t>(c.row)].certificate);
        opener = "changeCertificateButton";
    }

    // Pressed on one card and released on another: nothing is chosen and the menu stays.
    OnOpenMenu drag([&](CertificateMenu &menu) {
        // The edge between the second and the third card in the middle of the list: pressed
        // just above it, released just below.
        QListWidget *list = menu.list();
        QScrollBar *bar = list->verticalScrollBar();
        const int edge = list->visualItemRect(list->item(2)).top() + bar->value();
        bar->setValue(edge - list->viewport()->height() / 2);
        QCoreApplication::processEvents();
        const int shownEdge = list->visualItemRect(list->item(2)).top();
        const int x = list->viewport()->width() / 2;
        const QPoint from = list->viewport()->mapToGlobal(QPoint(x, shownEdge - 8));
        const QPoint to = list->viewport()->mapToGlobal(QPoint(x, shownEdge + 8));
        ASSERT_EQ(menu.childAt(menu.mapFromGlobal(from)), card(list, 1));
        ASSERT_EQ(menu.childAt(menu.mapFromGlobal(to)), card(list, 2));
        pressAndRelease(menu, from, to);
        EXPECT_TRUE(menu.isVisible());
    });
    button(dialog, opener)->click();
    ASSERT_TRUE(drag.met);
    EXPECT_EQ(dialog.currentCertificate(), entries[0].certificate);
}

TEST_F(CertificateMenuTest, AThousandLetterOwnerAndTheLastOfTwoHundredCardsAreChosenByClick)
{
    const EditionStyle style;
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("huge"), certs.make("bob")};
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    dialog.show();
    ASSERT_TRUE(fixtures::spinUntil(
        [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 2; }));
    const auto entries = dialog.certificateEntries();
    const int huge = serialText(entries[0].certificate) == "06" ? 0 : 1;
    OnOpenMenu click([&](CertificateMenu &menu) {
        const QStringList lines = ownerLines(entries[static_cast<size_t>(huge)].certificate, true);
        const QPoint at = onCard(menu, huge, cardPoint(card(menu.list(), huge), lines.first()));
        pressAndRelease(menu, at, at);
    });
    button(dialog, "chooseCertificateButton")->click();
    ASSERT_TRUE(click.met);
    ASSERT_EQ(dialog.currentCertificate(), entries[static_cast<size_t>(huge)].certificate);
    // The card on the dialog holds the whole owner.
    EXPECT_EQ(dialog.findChildren<TextWrapLabel *>().first()->fullText(),
              ownerLines(entries[static_cast<size_t>(huge)].certificate, false).join('\n'));

    std::vector<CertificateData> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(entries[static_cast<size_t>(i % 2)]);
    }
    CertificateMenu menu;
    menu.build(new QHBoxLayout);
    menu.showEntries(many);
    std::vector<int> chosen;
    QObject::connect(&menu, &CertificateMenu::chosen, [&](int row) {
        chosen.push_back(row);
        menu.hide();
    });
    bool clicked = false;
    QTimer::singleShot(0, &menu, [&] {
        clicked = true;
        QScrollBar *bar = menu.list()->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0);
        // Scrolled to the end as a person drags the bar; the last card is then in view.
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        const int last = menu.list()->count() - 1;
        QLabel *label = card(menu.list(), last);
        const QPoint at =
            label->mapToGlobal(cardPoint(label, ownerLines(many.back().certificate, true).first()));
        EXPECT_TRUE(
            menu.list()->viewport()->rect().contains(menu.list()->viewport()->mapFromGlobal(at)));
        pressAndRelease(menu, at, at);
        if (menu.isVisible()) {
            menu.close();
        }
    });
    menu.popUpAt(QGuiApplication::primaryScreen()->availableGeometry().topLeft());
    EXPECT_TRUE(clicked);
    EXPECT_EQ(chosen, std::vector<int>{199});
}

TEST_F(CertificateMenuTest, LongAndEmptyOwnersAndTwoHundredCardsStayInsideTheScreen)
{
    const EditionStyle style;
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("huge"), certs.make("nameless"), certs.make("long")};
    const std::atomic<int> open{0};
    const auto loaded = loadCertificates(
        lists.sources(), "", {}, open, boost::posix_time::second_clock::universal_time());
    ASSERT_EQ(loaded.size(), 3u);
    for (const auto &entry : loaded) {
        for (const QString &line : ownerLines(entry.certificate, true)) {
            EXPECT_LE(line.size(), 67);
        }
    }

    std::vector<CertificateData> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(loaded[static_cast<size_t>(i) % loaded.size()]);
    }

    struct Case
    {
        const char *name;
        std::vector<CertificateData> entries;
        bool scrolls;
    };

    const Case cases[] = {{"three", loaded, false}, {"two hundred", many, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CertificateMenu menu;
        menu.build(new QHBoxLayout);
        menu.showEntries(c.entries);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Near the bottom of the screen: the menu opens higher up to stay on it.
        bool checked = false;
        QTimer::singleShot(0, &menu, [&] {
            checked = true;
            EXPECT_TRUE(area.contains(menu.frameGeometry()));
            EXPECT_EQ(menu.list()->verticalScrollBar()->maximum() > 0, c.scrolls);
            if (!c.scrolls) {
                expectWholeCards(menu);
            }
            // Still usable: the keys move through the list.
            QTest::keyClick(menu.searchEdit(), Qt::Key_Up);
            EXPECT_EQ(menu.list()->currentRow(), menu.list()->count() - 1);
            menu.close();
        });
        menu.popUpAt(QPoint(area.left() + 20, area.bottom() - 40));
        EXPECT_TRUE(checked);
    }
}

/// Every button of `dialog` that it shows lies inside it, and the dialog with its frame
/// inside the screen's available area.
void expectInsideTheScreen(QWidget &dialog)
{
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isVisible(); }));
    const QRect area = dialog.screen()->availableGeometry();
    if (std::getenv("ORVALEN_TEST_WINDOW_MANAGER")) {
        // A window manager frames the window in its own time, and Qt learns of the frame only
        // from the events that follow; once it has, the frame is kept inside. Where Qt has not
        // learnt of it (seen on a busy machine), the client area with the room a dialog leaves
        // for a frame (10 pixels at the sides and the bottom, 40 at the top) must be inside.
        constexpr int frameWaitMs = 30000;
        if (fixtures::spinUntil([&] { return dialog.frameGeometry() != dialog.geometry(); },
                                frameWaitMs)) {
            fixtures::spinUntil([&] { return area.contains(dialog.frameGeometry()); });
        } else {
            std::cout << "note: Qt reports no frame of the dialog; its room for one is checked\n";
            EXPECT_TRUE(area.contains(dialog.geometry().adjusted(-10, -40, 10, 10)))
                << dialog.geometry().x() << "," << dialog.geometry().y();
        }
    }
    EXPECT_TRUE(area.contains(dialog.frameGeometry()))
        << dialog.frameGeometry().x() << "," << dialog.frameGeometry().y() << " "
        << dialog.frameGeometry().width() << "x" << dialog.frameGeometry().height() << " in "
        << area.width() << "x" << area.height();
    int shown = 0;
    for (auto *b : dialog.findChildren<QPushButton *>()) {
        if (b->window() != &dialog || !b->isVisibleTo(&dialog) || b->text().isEmpty()
            || b->property("qss") == QStringLiteral("linkButton")) {
            continue;
        }
        // A button in a part that scrolls is reached by scrolling; any other lies inside.
        bool scrolled = false;
        for (QWidget *w = b->parentWidget(); w && w != &dialog; w = w->parentWidget()) {
            scrolled = scrolled || qobject_cast<QScrollArea *>(w) != nullptr;
        }
        if (scrolled) {
            continue;
        }
        ++shown;
        const QRect inDialog(b->mapTo(&dialog, QPoint(0, 0)), b->size());
        EXPECT_TRUE(dialog.rect().contains(inDialog)) << b->text().toStdString();
    }
    // The dialog's own buttons (OK and Cancel, Sign files and Cancel) never scroll away.
    EXPECT_GE(shown, 2);
}

TEST_F(CertificateMenuTest, DialogsFitTheScreenWithTheirFrames)
{
    const EditionStyle style;
    {
        OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})"));
        dialog.show();
        expectInsideTheScreen(dialog);
        ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    }
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    PinDialog pin(handle);
    pin.show();
    expectInsideTheScreen(pin);
}

TEST(DisabledButtonLook, ChooseCertificateDisabledLooksOtherThanEnabled)
{
    for (const char *sheet : {":/orvalen_plugin/style.css", ":/civora_plugin/style.css"}) {
        SCOPED_TRACE(sheet);
        initResources();
        QWidget window;
        window.setStyleSheet(testing::readStyleSheet(QString::fromLatin1(sheet)));
        auto *layout = new QHBoxLayout(&window);
        auto *enabled = new QPushButton(QStringLiteral("Choose certificate"));
        auto *disabled = new QPushButton(QStringLiteral("Choose certificate"));
        for (auto *b : {enabled, disabled}) {
            b->setProperty("qss", QStringLiteral("popupButton"));
            layout->addWidget(b);
        }
        disabled->setEnabled(false);
        window.show();
        ASSERT_TRUE(fixtures::spinUntil([&] { return window.isVisible(); }));
        const QImage on = enabled->grab().toImage();
        const QImage off = disabled->grab().toImage();
        ASSERT_EQ(on.size(), off.size());
        EXPECT_NE(on, off);
        // The colours differ, not only the text's place: the middle of the left edge (the
        // border) and a point inside (the background).
        const QPoint border(0, on.height() / 2);
        const QPoint inside(3, 3);
        EXPECT_TRUE(on.pixel(border) != off.pixel(border) || on.pixel(inside) != off.pixel(inside));
    }
}

TEST(PortalEditionAlone, DISABLED_MenuCardsScreenAndDisabledChooser)
{
    fixtures::writeEdition("civora.plugin");
    initResources();
    const EditionStyle style;
    ListSources lists;
    auto &certs = CertificateFixtures::instance();
    lists.tokens.push_back({makeDevice("Rutoken ECP", "0001"), {certs.make("alice")}});
    lists.personal = {certs.make("bob"), certs.make("carol"), certs.make("long")};
    CivoraVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    dialog.show();
    expectInsideTheScreen(dialog);
    ASSERT_TRUE(fixtures::spinUntil(
        [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 4; }));
    QPushButton *chooser = button(dialog, "chooseCertificateButton");
    EXPECT_FALSE(chooser->isEnabled());
    // "Change Certificate" opens the same menu in the portal edition, where a click on a card
    // chooses it too.
    const auto entries = dialog.certificateEntries();
    OnOpenMenu open([&](CertificateMenu &menu) {
        expectWholeCards(menu);
        const QPoint at = onCard(
            menu,
            1,
            cardPoint(card(menu.list(), 1), ownerLines(entries[1].certificate, true).first()));
        pressAndRelease(menu, at, at);
        EXPECT_FALSE(menu.isVisible());
    });
    QMetaObject::invokeMethod(&dialog, "onChangeCertificateButtonClick");
    EXPECT_TRUE(open.met);
    EXPECT_EQ(dialog.currentCertificate(), entries[1].certificate);
}

/// Runs `dialog` until the person says they are done by the file `seen`; false when the
/// dialog ended otherwise or the patience of the tests ran out.
bool runUntilThePersonIsDone(Dialog &dialog, const char *seen)
{
    constexpr int done = 5;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (boost::filesystem::exists(seen)) {
            dialog.done(done);
        }
    });
    poll.start(20);
    QTimer::singleShot(fixtures::patienceMs, &dialog, [&] { dialog.done(7); });
    return dialog.exec() == done;
}

// Played by person_at_the_menu_test.py on a virtual display: the person chooses the expired
// certificate with the keyboard alone and says so by the file ORVALEN_PERSON_DONE names.
TEST(PersonAtTheMenu, DISABLED_ChoosesTheExpiredCertificateByKeyboard)
{
    fixtures::useOwnEdition();
    initResources();
    const char *seen = std::getenv("ORVALEN_PERSON_DONE");
    ASSERT_NE(seen, nullptr);
    const EditionStyle style;
    ListSources lists;
    auto &certs = CertificateFixtures::instance();
    lists.tokens.push_back({makeDevice("Rutoken ECP", "0001"), {certs.make("alice")}});
    lists.personal = {certs.make("bob"), certs.make("carol")};
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    EXPECT_TRUE(runUntilThePersonIsDone(dialog, seen));
    ASSERT_TRUE(dialog.currentCertificate());
    EXPECT_EQ(serialText(dialog.currentCertificate()), "02");
    EXPECT_TRUE(button(dialog, "signButton")->isEnabled());
}

// Played by person_at_the_menu_test.py on a virtual display: the person chooses a certificate
// of two in "my" with the mouse, where this test says each card's owner shows, and says so by
// the file ORVALEN_PERSON_DONE names.
TEST(PersonAtTheMenu, DISABLED_ChoosesACertificateByClick)
{
    fixtures::useOwnEdition();
    initResources();
    const char *seen = std::getenv("ORVALEN_PERSON_DONE");
    ASSERT_NE(seen, nullptr);
    const EditionStyle style;
    ListSources lists;
    auto &certs = CertificateFixtures::instance();
    lists.personal = {certs.make("bob"), certs.make("carol")};
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    // For the person's eyes: where each card of the open menu shows its owner, said again
    // whenever that changes.
    std::vector<std::string> told;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<CertificateMenu *>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible() || !menu->searchEdit()->hasFocus()) {
            return;
        }
        const auto &entries = dialog.certificateEntries();
        told.resize(static_cast<size_t>(menu->list()->count()));
        for (int row = 0; row < menu->list()->count(); ++row) {
            QLabel *label = card(menu->list(), row);
            const auto &certificate = entries.at(static_cast<size_t>(row)).certificate;
            const QPoint at =
                label->mapTo(menu, cardPoint(label, ownerLines(certificate, true).first()));
            std::ostringstream line;
            line << "person test: row " << row << " of the menu in window " << menu->winId()
                 << " shows serial " << serialText(certificate) << ", its owner at " << at.x()
                 << "," << at.y();
            if (told[static_cast<size_t>(row)] != line.str()) {
                told[static_cast<size_t>(row)] = line.str();
                std::cout << line.str() << std::endl;
            }
        }
    });
    look.start(20);
    EXPECT_TRUE(runUntilThePersonIsDone(dialog, seen));
    ASSERT_TRUE(dialog.currentCertificate());
    EXPECT_TRUE(button(dialog, "signButton")->isEnabled());
}

TEST(PortalEdition, RunsAlone)
{
    EXPECT_TRUE(
        fixtures::passesAlone("PortalEditionAlone.DISABLED_MenuCardsScreenAndDisabledChooser"));
}

} // namespace
} // namespace orvalen::plugin::ui
