// Screenshots of every dialog state a person meets, in both editions and in the translation
// the build ships, checked for being drawn (sized, coloured, not blank) and for showing their
// key texts.
#include "testing/screenshot.h"

#include "dialog_testing.h"
#include "signing_testing.h"
#include "ui/base_visualization_dialog.h"
#include "ui/civora_visualization_dialog.h"
#include "ui/document_item_widget.h"
#include "ui/fonts.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_visualization_dialog.h"
#include "ui/pin_dialog.h"
#include "ui/text_wrap_label.h"

#include <QAbstractButton>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::Documents;
using fixtures::fileJson;
using fixtures::ListSources;
using fixtures::makeDevice;

// The sheet depends on the current edition, so the edition must have been chosen before the first
// shot. It is handed to saveScreenshot each time.
QString styleSheet()
{
    return testing::readStyleSheet(
        QString::fromStdString(GuiRegistry::instance().impl().styleSheet()));
}

/// Writes the screenshot and checks that it shows a drawn widget with `texts`.
void shoot(QWidget &widget,
           const QString &edition,
           const QString &dialog,
           const QString &state,
           const QStringList &texts)
{
    // Every check below is shared by all shots, so the trace adds the dialog and state, for
    // example "pin-wrong", to a failure message.
    SCOPED_TRACE((dialog + "-" + state).toStdString());
    const auto facts = testing::saveScreenshot(widget, edition, dialog, state, styleSheet());
    EXPECT_FALSE(facts.file.isEmpty());
    EXPECT_EQ(facts.size, widget.size());
    // A widget that was not painted, or painted in a single flat colour, has the right size all
    // the same; these two limits are what catches it.
    EXPECT_GT(facts.colours, 16);
    EXPECT_GT(facts.unlike, 0.01);
    QString shown = testing::shownTexts(widget);
    // Wrapping labels show their text with break points put in.
    for (const auto *label : widget.findChildren<TextWrapLabel *>()) {
        shown += QLatin1Char('\n') + label->fullText();
    }
    // The texts are looked for as parts of everything shown, joined together, so a caller can pass
    // a fragment and need not know which widget holds it.
    for (const auto &text : texts) {
        EXPECT_TRUE(shown.contains(text)) << text.toStdString();
    }
}

// Takes three shots of one dialog, and their order matters: the locked state is built on the wrong
// entry made for the second shot.
void shootPinDialog(const QString &edition)
{
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    PinDialog dialog(handle);
    const fixtures::PinWidgets w(&dialog);
    shoot(dialog, edition, "pin", "asking", {QString::fromStdWString(handle->captionText)});
    w.edit->setText("0000");
    w.ok->click();
    shoot(dialog, edition, "pin", "wrong", {QString::fromUtf8("Неверный ПИН")});
    // One wrong entry has been made by now, so a limit of one turns the state into locked. Set
    // earlier, it would have locked the dialog already at the "wrong" shot.
    handle->lockAfter = 1;
    dialog.updateLayout();
    shoot(dialog, edition, "pin", "locked", {QString::fromUtf8("ПИН заблокирован")});
}

/// Runs `act` once on the next modal window named `name` (any modal window when empty)
/// while a nested loop waits for it.
void onModal(const QString &name, std::function<void(QWidget *)> act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, name, act] {
        // The poll leaves other windows alone and tries again 10 ms later, so it can be started
        // before the wanted window exists.
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || (!name.isEmpty() && modal->objectName() != name)) {
            return;
        }
        // Stopped before `act` runs, because `act` may process events and a further timeout would
        // run it twice. The deletion is deferred since this code is itself running inside the
        // timer's signal.
        poll->stop();
        poll->deleteLater();
        act(modal);
    });
    poll->start(10);
}

// Recognises the certificate menu by the list inside it. allWidgets() includes hidden widgets, so
// the menu is found before it has been opened; the result is null when there is none.
QMenu *certificateMenu()
{
    for (auto *widget : QApplication::allWidgets()) {
        if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->findChild<QListWidget *>()) {
            return menu;
        }
    }
    return nullptr;
}

// Walks one signing dialog through its states: start, menu, chosen certificate, single rows,
// viewer, cancel question, progress and signed. Each state grows out of the one before, so the
// steps cannot be reordered freely. The template lets both editions' dialogs pass through the same
// steps.
template <class Dialog>
void shootSigningDialog(const QString &edition)
{
    auto &certs = CertificateFixtures::instance();
    // Declared before the dialog, because the parameters hold a pointer to it; locals are
    // destroyed in reverse order, so the lists outlive the dialog.
    ListSources lists;
    lists.tokens.push_back({makeDevice("Rutoken ECP", "0001"), {certs.make("alice")}});
    lists.personal = {certs.make("bob"), certs.make("carol")};
    Documents documents;
    QImage picture(600, 400, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // A colour gradient, red growing to the right and green downwards. At x = 599 red is
            // 599 * 255 / 600 = 254, so the values stay within a byte.
            picture.setPixel(x, y, qRgb(x * 255 / 600, y * 255 / 400, 160));
        }
    }
    // Writes an empty file just to get its path; the picture saved on the next line replaces the
    // content.
    const std::string png = documents.write("photo.png", "");
    picture.save(QString::fromStdString(png), "PNG");
    // The Id "body" matches the referenceURI in the parameters below, and its paragraph is the
    // text expected in the shot of the xml row.
    const std::string xml =
        documents.write("message.xml",
                        "<s:Envelope xmlns:s=\"urn:e\">\n <s:Header/>\n <s:Body Id=\"body\">\n"
                        "  <p>signed part</p>\n </s:Body>\n</s:Envelope>\n");
    const std::string pdf = documents.write("report.pdf", "%PDF-1.4\n%%EOF\n");
    const std::string txt = documents.write("notes.txt", "Plain notes\nsecond line\n");
    auto params = fixtures::signingParams(
        R"({"xml":{"referenceURI":"body"},"type":"attached","files":[)" + fileJson("x", xml) + ","
            + fileJson("p", png) + "," + fileJson("d", pdf) + "," + fileJson("t", txt) + "]}",
        &lists);
    // Holds the fake signing back until the progress shot is taken. The flag is shared with the
    // callback, so it stays valid for as long as a copy of the callback exists.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    params.sign = [release](const boost::weak_ptr<Session> &,
                            const boost::shared_ptr<format::Message> &,
                            bool) {
        // Gives up after 6000 waits of 5 ms, about 30 seconds, so a test that failed before
        // releasing it does not hang for good.
        for (int i = 0; i < 6000 && !release->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::string("[]");
    };
    Dialog dialog(params);
    // One certificate on the token and two personal ones make three. They arrive while events are
    // processed, so the test has to spin and cannot simply read the list.
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.certificateEntries().size() == 3; }));
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    const auto rows = dialog.template findChildren<DocumentItemWidget *>();
    ASSERT_EQ(rows.size(), 4);
    // Each row must have switched to its page 1; a shot taken sooner could catch some rows in
    // their earlier state.
    ASSERT_TRUE(fixtures::spinUntil([&] {
        return std::all_of(
            rows.begin(), rows.end(), [](auto *r) { return r->currentIndex() == 1; });
    }));
    shoot(dialog, edition, "signing", "start", {"message", "photo", "notes", "report"});

    QMenu *menu = certificateMenu();
    ASSERT_NE(menu, nullptr);
    // popup() returns at once, unlike exec(), so the menu is still open while the next call takes
    // its picture.
    menu->popup(dialog.mapToGlobal(QPoint(20, 120)));
    shoot(*menu,
          edition,
          "signing",
          "menu",
          {"Alice Cert", "Jones Bob", QString::fromUtf8("Срок действия сертификата истек")});
    menu->hide();

    // Choosing the token certificate fills the card.
    auto *search = menu->findChild<QLineEdit *>("certificateSearch");
    ASSERT_NE(search, nullptr);
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(dialog.currentCertificate());
    for (auto *row : rows) {
        // A click toggles the button, so rows whose preview is already open are left alone, as are
        // those whose button is disabled.
        if (row->previewButton()->isEnabled() && !row->previewButton()->isChecked()) {
            row->previewButton()->click();
        }
    }
    shoot(dialog, edition, "signing", "chosen", {"Alice Cert", "0A0B0C"});
    for (auto *row : rows) {
        // The extension begins with a dot; dropping it turns ".xml" into "xml", which names the
        // screenshot and picks the expected text.
        const QString name = QString::fromStdString(row->fileDescription().extension).mid(1);
        QStringList texts;
        if (name == "xml") {
            texts << "signed part";
        }
        shoot(*row, edition, "row", name, texts);
    }

    // The certificate viewer over the dialog, and the cancel question.
    dialog.show();
    bool viewerShot = false;
    // Has to be set up before the viewer is opened, because the call that opens it does not return
    // until the viewer is closed. The Escape at the end is what closes it and lets the test go on.
    onModal("certificateViewer", [&](QWidget *viewer) {
        shoot(*viewer, edition, "viewer", "certificate", {"CN = Alice Cert", "0A0B0C"});
        viewerShot = true;
        QTest::keyClick(viewer, Qt::Key_Escape);
    });
    // Called by its name through Qt's meta-object system, which works whatever the slot's access
    // level is in either dialog class.
    QMetaObject::invokeMethod(&dialog, "onViewCertificateButtonClick");
    EXPECT_TRUE(viewerShot);
    bool boxShot = false;
    onModal(QString(), [&](QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        // Returns from this callback only, not from the test; the flag then stays false and the
        // check after the click reports it.
        ASSERT_NE(box, nullptr);
        shoot(
            *box, edition, "cancel", "asking", {QString::fromUtf8("Отменить подписание файлов?")});
        boxShot = true;
        // Answering No keeps the dialog open, which the signing steps below depend on.
        box->button(QMessageBox::No)->click();
    });
    dialog.template findChild<QPushButton *>("cancelButton")->click();
    EXPECT_TRUE(boxShot);

    // Signing, then signed.
    dialog.template findChild<QPushButton *>("signButton")->click();
    shoot(dialog,
          edition,
          "signing",
          "progress",
          {QString::fromStdString(GuiRegistry::instance().impl().signingTitle())});
    *release = true;
    // The signed state appears only once the callback has returned and its result has been
    // handled, so events must be processed until the overlay exists.
    ASSERT_TRUE(fixtures::spinUntil(
        [&] { return dialog.template findChild<QWidget *>("signedOverlay") != nullptr; }));
    shoot(dialog,
          edition,
          "signing",
          "signed",
          {QString::fromStdString(GuiRegistry::instance().impl().signedText())});
}

void shootAll(const QString &edition)
{
    // The dialogs as a person sees them: in the translation the build ships.
    QTranslator translator;
    // The translator is a local that lasts for all the shots and is removed from the application
    // when it is destroyed. It is installed before any dialog is built, so texts set in the
    // constructors are translated too.
    ASSERT_TRUE(translator.load(QStringLiteral(PLUGIN_BIN_DIR "/localization.qm")));
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    shootPinDialog(edition);
    if (edition == "civora") {
        shootSigningDialog<CivoraVisualizationDialog>(edition);
    } else {
        shootSigningDialog<OrvalenVisualizationDialog>(edition);
    }
}

TEST(Screenshots, OwnEdition)
{
    fixtures::useOwnEdition();
    initResources();
    shootAll("orvalen");
}

TEST(PortalEditionAlone, DISABLED_Screenshots)
{
    // Runs alone because the edition is written for the whole process, whereas the tests beside it
    // use the own edition.
    fixtures::writeEdition("civora.plugin");
    initResources();
    shootAll("civora");
}

TEST(PortalEdition, Screenshots)
{
    EXPECT_TRUE(fixtures::passesAlone("PortalEditionAlone.DISABLED_Screenshots"));
}

TEST(Fonts, SixRegisteredAndTheFamiliesResolve)
{
    // Registration comes first: the families checked below can resolve as expected only after the
    // fonts are known to Qt.
    EXPECT_EQ(registerFonts(), 6);

    struct Case
    {
        const char *asked;
        const char *family;
        bool fixed;
    };

    // The first two names resolve to another family: asking for Segoe UI yields Open Sans, and
    // RobotoMono-Regular yields DejaVu Sans Mono, the one fixed-pitch font here. The last two
    // resolve to themselves.
    const Case cases[] = {{"Segoe UI", "Open Sans", false},
                          {"RobotoMono-Regular", "DejaVu Sans Mono", true},
                          {"Roboto", "Roboto", false},
                          {"Lato", "Lato", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        const QFontInfo info{QFont(c.asked)};
        EXPECT_EQ(info.family(), c.family);
        EXPECT_EQ(info.fixedPitch(), c.fixed);
    }
}

} // namespace
} // namespace orvalen::plugin::ui
