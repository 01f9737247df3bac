// The dialogs' texts as a person sees them: with the translation the build ships installed,
// every translated text of the signing dialog, its certificate menu, the cancel question, the
// document rows, the PIN prompt and the certificate view is in Russian, in both editions;
// without it each keeps its English source form. The translation is loaded here by Qt alone,
// not by the host's start-up.
#include "dialog_testing.h"
#include "signing_testing.h"
#include "testing/screenshot.h"
#include "ui/gui_registry.h"
#include "ui/pin_dialog.h"
#include "ui/show_visualization_dialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::Documents;
using fixtures::fileJson;
using fixtures::ListSources;

/// One text in both its forms, and where a person meets it.
struct Text
{
    const char *english;
    const char *russian;
    /// The edition that shows it; both when null.
    const char *edition = nullptr;
};

/// Every text of one window: each label, button, line edit and placeholder as it stands.
QStringList textsOf(const QWidget &window)
{
    return testing::shownTexts(window).split(QLatin1Char('\n'));
}

/// Checks that `shown` holds each text in the form the translation gives it (`translated`) and
/// none of them in the other form. `whole` texts are single widgets' texts; others may sit
/// inside a widget's text (a menu card's markup).
void expectTexts(const QStringList &shown,
                 const std::vector<Text> &texts,
                 bool translated,
                 const std::string &edition,
                 bool whole = true)
{
    const QString joined = shown.join(QLatin1Char('\n'));
    for (const auto &text : texts) {
        if (text.edition && edition != text.edition) {
            continue;
        }
        const QString wanted = QString::fromUtf8(translated ? text.russian : text.english);
        const QString other = QString::fromUtf8(translated ? text.english : text.russian);
        SCOPED_TRACE(wanted.toStdString());
        EXPECT_TRUE(whole ? shown.contains(wanted) : joined.contains(wanted))
            << joined.toStdString();
        if (wanted != other) {
            EXPECT_FALSE(whole ? shown.contains(other) : joined.contains(other))
                << joined.toStdString();
        }
    }
}

const std::vector<Text> dialogTexts = {
    {"Signing files", "Подписание файлов"},
    {"Signature Options", "Параметры подписи"},
    {"Hash algorithm", "Алгоритм хеширования"},
    {"Not set", "Не задан"},
    {"Certificate", "Сертификат"},
    {"Owner", "Владелец"},
    {"Serial number", "Серийный номер"},
    {"Validity", "Срок действия"},
    {"View", "Просмотр"},
    {"Change Certificate", "Сменить"},
    {"Choose certificate", "Выбрать сертификат"},
    {"Sign files", "Подписать файлы"},
    {"Cancel", "Отмена"},
    {"Open file", "Открыть", "orvalen.plugin"},
    {"Copy hash", "Хеш в буфер", "orvalen.plugin"},
};

const std::vector<Text> menuTexts = {
    {"Certificate search", "Поиск сертификата"},
    {"<html>No certificates found.<br/>Connect the token to your computer and refresh the "
     "list.</html>",
     "<html>Сертификаты не найдены.<br/>Подключите токен к компьютеру и обновите "
     "список.</html>"},
    {"Update list", "Обновить"},
    {"If the certificate is not found, connect the<br/>token to the computer and update the list",
     "Если сертификата нет, подключите<br/>токен к компьютеру и обновите список"},
};

/// Inside the cards' markup.
const std::vector<Text> cardTexts = {
    {"Owner", "Владелец"},
    {"Validity", "Срок действия"},
    {"Certificate has expired", "Срок действия сертификата истек"},
};

const std::vector<Text> questionTexts = {{"Yes", "Да"}, {"No", "Нет"}};

const std::vector<Text> pinTexts = {{"OK", "ОК"}, {"Cancel", "Отмена"}};

const std::vector<Text> viewerTexts = {
    {"Subject", "Субъект"},
    {"Issuer", "Издатель"},
    {"Serial number", "Серийный номер"},
    {"Valid from", "Действителен с"},
    {"Valid to", "Действителен по"},
    {"SHA-1 thumbprint", "Отпечаток SHA-1"},
    {"Close", "Закрыть"},
};

QMenu *certificateMenu()
{
    for (auto *widget : QApplication::allWidgets()) {
        if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->findChild<QListWidget *>()) {
            return menu;
        }
    }
    return nullptr;
}

/// Runs `act` once on the next modal window while a nested loop waits for it.
void onModal(std::function<void(QWidget *)> act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        act(modal);
    });
    poll->start(10);
}

/// The signing dialog without a certificate: headings, card, chooser, buttons, a document row
/// and the certificate menu with an expired certificate.
void checkDialogWithoutCertificate(bool translated, const std::string &edition)
{
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("bob"), certs.make("carol")};
    Documents documents;
    const std::string txt = documents.write("notes.txt", "Plain notes\n");
    const auto p = fixtures::signingParams(R"({"files":[)" + fileJson("t", txt) + "]}", &lists);
    const auto dialog = createVisualizationDialog(p);
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog->certificateEntries().size() == 2; }));
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog->isIdle(); }));
    expectTexts(textsOf(*dialog), dialogTexts, translated, edition);

    QMenu *menu = certificateMenu();
    ASSERT_NE(menu, nullptr);
    expectTexts(textsOf(*menu), menuTexts, translated, edition);
    expectTexts(textsOf(*menu), cardTexts, translated, edition, false);
}

/// The signing dialog with a certificate: its view, then the cancel question.
void checkViewerAndQuestion(bool translated, const std::string &edition)
{
    auto p = fixtures::signingParams(R"({"files":[],"certificate":{"content":"x"}})",
                                     nullptr,
                                     CertificateFixtures::instance().make("bob"));
    const auto dialog = createVisualizationDialog(p);
    dialog->show();
    bool viewerSeen = false;
    onModal([&](QWidget *viewer) {
        expectTexts(textsOf(*viewer), viewerTexts, translated, edition);
        viewerSeen = true;
        viewer->close();
    });
    QMetaObject::invokeMethod(dialog.data(), "onViewCertificateButtonClick");
    EXPECT_TRUE(viewerSeen);

    bool questionSeen = false;
    onModal([&](QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        ASSERT_NE(box, nullptr);
        expectTexts(textsOf(*box), questionTexts, translated, edition);
        questionSeen = true;
        box->button(QMessageBox::No)->click();
    });
    dialog->findChild<QPushButton *>("cancelButton")->click();
    EXPECT_TRUE(questionSeen);
}

void checkPinPrompt(bool translated, const std::string &edition)
{
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    PinDialog dialog(handle);
    expectTexts(textsOf(dialog), pinTexts, translated, edition);
}

void checkEverything(const std::string &edition)
{
    ASSERT_EQ(GuiRegistry::instance().impl().name(), edition);
    {
        SCOPED_TRACE("with the translation");
        QTranslator translator;
        ASSERT_TRUE(translator.load(QStringLiteral(PLUGIN_BIN_DIR "/localization.qm")));
        ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
        checkDialogWithoutCertificate(true, edition);
        checkViewerAndQuestion(true, edition);
        checkPinPrompt(true, edition);
    }
    {
        SCOPED_TRACE("without it");
        checkDialogWithoutCertificate(false, edition);
        checkViewerAndQuestion(false, edition);
        checkPinPrompt(false, edition);
    }
    EXPECT_TRUE(fixtures::poolJobsEnded());
}

/// Says, for the person's eyes, where each button of `window` lies and what it reads.
/// Says where each visible button of window lies, once window is on the display and takes
/// the keys (its layout done); again only when that changes. `told` is what was said last.
void tellButtons(QWidget &window, std::string &told)
{
    if (!window.isActiveWindow() || !window.windowHandle() || !window.windowHandle()->isExposed()) {
        return;
    }
    std::string lines;
    for (auto *button : window.findChildren<QPushButton *>()) {
        if (button->window() != &window || !button->isVisible()) {
            continue;
        }
        const QPoint middle = button->mapTo(&window, button->rect().center());
        lines += "person test: the button \"" + button->text().toStdString() + "\" lies at "
                 + std::to_string(middle.x()) + "," + std::to_string(middle.y()) + " of window "
                 + std::to_string(window.winId()) + "\n";
    }
    if (lines != told) {
        told = lines;
        std::cout << lines << std::flush;
    }
}

// Played by person_reads_russian_test.py on a virtual display, in the edition that
// ORVALEN_PERSON_EDITION names, with the translation the build ships: the person finds the
// buttons by their Russian texts and signs, or cancels and answers the question. Says where
// each button of the dialog and of the question lies, and at the end the code the request is
// answered with: 0 for a reply, 20003 for a cancelled request.
TEST(PersonReadsRussian, DISABLED_SignsOrCancelsByTheButtonsTexts)
{
    const char *edition = std::getenv("ORVALEN_PERSON_EDITION");
    fixtures::writeEdition(edition ? edition : "orvalen.plugin");
    initResources();
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral(PLUGIN_BIN_DIR "/localization.qm")));
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    auto p = fixtures::signingParams(R"({"files":[],"certificate":{"content":"x"}})",
                                     nullptr,
                                     CertificateFixtures::instance().make("bob"));
    p.sign = [](const boost::weak_ptr<Session> &,
                const boost::shared_ptr<format::Message> &,
                bool) { return std::string("[]"); };
    const auto dialog = createVisualizationDialog(p);
    QTimer look;
    std::string dialogTold;
    std::string questionTold;
    QObject::connect(&look, &QTimer::timeout, [&] {
        tellButtons(*dialog, dialogTold);
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box && box->isVisible()) {
            tellButtons(*box, questionTold);
        }
    });
    look.start(20);
    QTimer::singleShot(fixtures::patienceMs, dialog.data(), [&] { dialog->done(7); });
    const int code = dialog->exec();
    ASSERT_NE(code, 7) << "nobody answered";
    const bool replied = code == 1 && p.message->error.empty() && p.message->method.result == "[]";
    std::cout << "person test: the request is answered with code "
              << (replied     ? "0"
                  : code == 0 ? "20003"
                              : p.message->code)
              << std::endl;
}

TEST(TranslatedTexts, OwnEdition)
{
    fixtures::useOwnEdition();
    initResources();
    checkEverything("orvalen.plugin");
}

TEST(TranslatedTextsAlone, DISABLED_PortalEdition)
{
    fixtures::writeEdition("civora.plugin");
    initResources();
    checkEverything("civora.plugin");
}

TEST(TranslatedTexts, PortalEdition)
{
    EXPECT_TRUE(fixtures::passesAlone("TranslatedTextsAlone.DISABLED_PortalEdition"));
}

} // namespace
} // namespace orvalen::plugin::ui
