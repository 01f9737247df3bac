// The signing dialog from the keyboard, and what its document rows show: Return signs,
// Escape asks as "Cancel" does, a document without an extension is previewed as text, and
// the size shown is that of the document's bytes however they come. Both editions: the own
// one here, the portal one in processes of its own.
#include "dialog_testing.h"
#include "shared/base64.h"
#include "signing_testing.h"
#include "ui/civora_document_item_widget.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_document_item_widget.h"
#include "ui/progress_wrapper.h"
#include "ui/show_visualization_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::Documents;
using fixtures::fileJson;

// A named certificate, so that "Sign files" is enabled at once.
constexpr const char *namedRequest = R"({"files":[],"certificate":{"content":"x"}})";

BaseVisualizationDialog::Params signingParams(const std::string &data)
{
    auto p = fixtures::signingParams(data, nullptr, CertificateFixtures::instance().make("bob"));
    p.sign = [](const boost::weak_ptr<Session> &,
                const boost::shared_ptr<format::Message> &,
                bool) { return std::string("[]"); };
    return p;
}

/// Sends `key` where a person's key lands: to the focused widget of the dialog, once the
/// dialog is the active window (to the dialog itself when nothing in it has the focus).
void personKey(QWidget &dialog, Qt::Key key)
{
    dialog.activateWindow();
    ASSERT_TRUE(fixtures::spinUntil([&] { return QApplication::activeWindow() == &dialog; }));
    QWidget *focused = QApplication::focusWidget();
    QTest::keyClick(focused && focused->window() == &dialog ? focused : &dialog, key);
}

/// The cancel question, once it is open; null until then.
QMessageBox *openQuestion()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

/// A click on `button` where a person's click lands: the widget under its middle.
void clickOn(QAbstractButton *button)
{
    QWidget *window = button->window();
    const QPoint middle = button->mapTo(window, button->rect().center());
    QWidget *under = window->childAt(middle);
    ASSERT_NE(under, nullptr);
    const QPoint at = under->mapFrom(window, middle);
    QTest::mouseClick(under, Qt::LeftButton, {}, at);
}

/// Return signs and ends the dialog with the reply; Escape asks the cancel question, whose
/// Yes ends it with 0 and whose No leaves it; Return without a certificate does nothing.
void returnSignsAndEscapeAsks()
{
    {
        SCOPED_TRACE("Return");
        const auto p = signingParams(namedRequest);
        const auto dialog = createVisualizationDialog(p);
        QTimer::singleShot(0, dialog.data(), [&] { personKey(*dialog, Qt::Key_Return); });
        QTimer::singleShot(fixtures::patienceMs, dialog.data(), [&] { dialog->done(7); });
        EXPECT_EQ(dialog->exec(), 1);
        EXPECT_EQ(p.message->method.result, "[]");
        EXPECT_TRUE(p.message->error.empty());
    }
    {
        SCOPED_TRACE("Escape, No, Escape, Yes");
        const auto p = signingParams(namedRequest);
        const auto dialog = createVisualizationDialog(p);
        auto *cancel = dialog->findChild<QPushButton *>("cancelButton");
        int asked = 0;
        bool escapeAgain = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QMessageBox *box = openQuestion();
            if (!box) {
                // After No, once the question has gone and "Cancel" is back.
                if (escapeAgain && cancel->isEnabled() && dialog->isVisible()) {
                    escapeAgain = false;
                    // From a timer of its own: the question's loop must not hold this one.
                    QTimer::singleShot(
                        0, dialog.data(), [&] { personKey(*dialog, Qt::Key_Escape); });
                }
                return;
            }
            ++asked;
            EXPECT_EQ(box->text(), "Отменить подписание файлов?");
            const bool yes = asked > 1;
            escapeAgain = !yes;
            clickOn(box->button(yes ? QMessageBox::Yes : QMessageBox::No));
        });
        poll.start(10);
        QTimer::singleShot(0, dialog.data(), [&] { personKey(*dialog, Qt::Key_Escape); });
        QTimer::singleShot(fixtures::patienceMs, dialog.data(), [&] { dialog->done(7); });
        EXPECT_EQ(dialog->exec(), 0);
        EXPECT_EQ(asked, 2);
        EXPECT_TRUE(p.message->method.result.empty());
    }
    {
        SCOPED_TRACE("Return without a certificate");
        auto p = fixtures::signingParams(R"({"files":[]})");
        bool signedAnyway = false;
        p.sign = [&signedAnyway](const boost::weak_ptr<Session> &,
                                 const boost::shared_ptr<format::Message> &,
                                 bool) {
            signedAnyway = true;
            return std::string("[]");
        };
        const auto dialog = createVisualizationDialog(p);
        dialog->show();
        ASSERT_TRUE(fixtures::spinUntil([&] { return dialog->isIdle(); }));
        personKey(*dialog, Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->isIdle());
        EXPECT_FALSE(signedAnyway);
        dialog->close();
    }
}

/// The size and the preview of each document, each the only one of its request: by path
/// or inline in each encoding, without an extension, with a bare dot, named "." or "..".
void documentRowsShowTheDocument()
{
    Documents documents;
    const std::string text = "Договор поставки No 17, 2026 г."; // 47 bytes
    const std::string ascii = "twenty-three characters";        // 23 bytes, 46 in UTF-16

    struct Case
    {
        const char *name;
        std::string file; // the document's JSON
        std::string size;
        bool previewed;
        QString shown; // the preview's text when previewed
    };

    const auto inline_ = [](const std::string &name,
                            const std::string &content,
                            const std::string &encoding,
                            const std::string &format = {}) {
        return R"({"id":"a","name":")" + name + R"(","content":")" + content
               + R"(","contentEncoding":")" + encoding + R"(","contentFormat":")" + format
               + R"("})";
    };
    const QString order = QString::fromStdString(text);
    const std::vector<Case> cases{
        {"by path", fileJson("a", documents.write("d.txt", text)), "47 Б", true, order},
        {"base64", inline_("d.txt", base64::encode(text), "base64"), "47 Б", true, order},
        {"binary", inline_("d.txt", text, "binary"), "47 Б", true, order},
        // UTF-8 text signed as UTF-16LE
        {"ucs2le", inline_("d.txt", ascii, "", "ucs2le"), "46 Б", true, QString()},
        {"base64 ucs2le",
         inline_("d.txt", base64::encode(ascii), "base64", "ucs2le"),
         "46 Б",
         true,
         QString()},
        {"no extension", fileJson("a", documents.write("Приказ", text)), "47 Б", true, order},
        {"a bare dot", fileJson("a", documents.write("archive.", "packed")), "6 Б", true, "packed"},
        {"pdf", fileJson("a", documents.write("Приказ.pdf", text)), "47 Б", false, QString()},
        {"named .", inline_(".", "dot", ""), "3 Б", true, "dot"},
        {"named ..", inline_("..", base64::encode("dots"), "base64"), "4 Б", true, "dots"},
        {"empty inline", inline_("empty.txt", "", "base64"), "0 Б", true, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = signingParams(R"({"certificate":{"content":"x"},"files":[)" + c.file + "]}");
        const auto dialog = createVisualizationDialog(p);
        dialog->show();
        auto *row = dialog->findChild<DocumentItemWidget *>();
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
        EXPECT_EQ(row->fileDescription().sizeText, c.size);
        const QString size = QString::fromStdString(c.size);
        if (auto *own = qobject_cast<OrvalenDocumentItemWidget *>(row)) {
            EXPECT_TRUE(own->caption()->text().endsWith(size))
                << own->caption()->text().toStdString();
        } else {
            auto *portal = qobject_cast<CivoraDocumentItemWidget *>(row);
            ASSERT_NE(portal, nullptr);
            EXPECT_EQ(portal->fileSize()->text(), size);
            EXPECT_FALSE(portal->header()->text().isEmpty());
        }
        // A single document's preview opens by itself when it can be shown.
        EXPECT_EQ(row->previewButton()->isChecked(), c.previewed);
        auto *attention = row->findChild<QLabel *>("attentionLabel");
        ASSERT_NE(attention, nullptr);
        EXPECT_EQ(attention->toolTip().endsWith("Неподдерживаемый формат файла"), !c.previewed);
        if (c.previewed && !c.shown.isEmpty()) {
            EXPECT_EQ(row->textPreview()->toPlainText(), c.shown);
        }
        // No loading picture is left over the row, also where the document could not be read.
        for (QWidget *child : row->findChildren<QWidget *>()) {
            EXPECT_FALSE(dynamic_cast<ProgressWrapper *>(child) && child->isVisible());
        }
        // The dialog stays usable.
        EXPECT_TRUE(dialog->findChild<QPushButton *>("signButton")->isEnabled());
        ASSERT_TRUE(fixtures::spinUntil([&] { return dialog->isIdle(); }));
        dialog->close();
        EXPECT_FALSE(dialog->isVisible());
    }
}

class SigningDialogKeys : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixtures::useOwnEdition();
        initResources();
    }
};

TEST_F(SigningDialogKeys, ReturnSignsAndEscapeAsksAsCancelDoes)
{
    returnSignsAndEscapeAsks();
}

TEST_F(SigningDialogKeys, DocumentsAreShownAsTheyAre)
{
    documentRowsShowTheDocument();
}

TEST_F(SigningDialogKeys, EscapeDoesNothingWhileTheOwnEditionSigns)
{
    auto p = signingParams(namedRequest);
    const auto release = std::make_shared<std::atomic<bool>>(false);
    p.sign = fixtures::signWhenReleased(release);
    const auto dialog = createVisualizationDialog(p);
    bool asked = false;
    QTimer::singleShot(fixtures::patienceMs, dialog.data(), [&] { dialog->done(7); });
    QTimer::singleShot(0, dialog.data(), [&] {
        personKey(*dialog, Qt::Key_Return);
        EXPECT_FALSE(dialog->isIdle());
        personKey(*dialog, Qt::Key_Escape);
        QCoreApplication::processEvents();
        asked = openQuestion() != nullptr;
        *release = true;
    });
    EXPECT_EQ(dialog->exec(), 1);
    EXPECT_FALSE(asked);
    EXPECT_EQ(p.message->method.result, "[]");
}

TEST(PortalKeysAndDocumentsAlone, DISABLED_ReturnEscapeAndDocuments)
{
    fixtures::writeEdition("civora.plugin");
    initResources();
    returnSignsAndEscapeAsks();
    documentRowsShowTheDocument();
}

TEST(PortalKeysAndDocuments, RunAlone)
{
    EXPECT_TRUE(
        fixtures::passesAlone("PortalKeysAndDocumentsAlone.DISABLED_ReturnEscapeAndDocuments"));
}

// Played by person_at_the_dialog_test.py on a virtual display, in the edition that
// ORVALEN_PERSON_EDITION names: the person signs with Return, or cancels with Escape and a
// click on Yes. Says, for the person's eyes, where the question's Yes lies, and at the end
// the code the request is answered with: 0 for a reply, 20003 for a cancelled request.
TEST(PersonAtTheDialog, DISABLED_SignsOrCancelsByKeyboard)
{
    const char *edition = std::getenv("ORVALEN_PERSON_EDITION");
    fixtures::writeEdition(edition ? edition : "orvalen.plugin");
    initResources();
    const auto p = signingParams(namedRequest);
    const auto dialog = createVisualizationDialog(p);
    QTimer look;
    std::string told;
    QObject::connect(&look, &QTimer::timeout, [&] {
        // Told once the question is on the display and takes the keys, its layout done, and
        // again should its layout change.
        QMessageBox *box = openQuestion();
        QAbstractButton *yes = box ? box->button(QMessageBox::Yes) : nullptr;
        if (!yes || !box->isActiveWindow() || !box->windowHandle()
            || !box->windowHandle()->isExposed()) {
            return;
        }
        const QPoint middle = yes->mapTo(box, yes->rect().center());
        const std::string line = "person test: the question's Yes lies at "
                                 + std::to_string(middle.x()) + "," + std::to_string(middle.y())
                                 + " of window " + std::to_string(box->winId());
        if (line != told) {
            told = line;
            std::cout << line << std::endl;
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

} // namespace
} // namespace orvalen::plugin::ui
