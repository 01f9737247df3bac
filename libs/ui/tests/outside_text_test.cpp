// Texts that come from outside (certificates, file names, tokens) are shown as they are,
// never read as markup.
#include "dialog_testing.h"
#include "signing_testing.h"
#include "ui/certificate_texts.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_document_item_widget.h"
#include "ui/orvalen_visualization_dialog.h"
#include "ui/pin_dialog.h"
#include "ui/text_helpers.h"
#include "ui/text_wrap_label.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::Documents;
using fixtures::fileJson;
using fixtures::ListSources;

/// What a label shows a person: its text, read as markup only when the label does.
QString shownText(const QLabel &label)
{
    // With AutoText, Qt decides by the content, so the same guess is made here.
    const bool rich = label.textFormat() == Qt::RichText
                      || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    QString text = rich ? QTextDocumentFragment::fromHtml(label.text()).toPlainText() : label.text();
    // Zero width spaces are invisible to a person, so they are dropped before texts are compared.
    return text.remove(QChar(0x200B));
}

/// What a tool tip shows: Qt reads one that looks like markup as rich text.
QString shownToolTip(const QString &tip)
{
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

class OutsideText : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixtures::useOwnEdition();
        initResources();
    }
};

TEST_F(OutsideText, CertificateNamesOnTheCardAndInTheMenu)
{
    auto &certs = CertificateFixtures::instance();
    struct Case
    {
        const char *name;
        QStringList lines;
    };
    // The expected lines contain tags and an ampersand. If a label read them as markup, "<b>"
    // would vanish from the shown text and the comparison would fail.
    const Case cases[] = {{"html", {"<b>Bold & Co", "<i>Sn G"}}, {"htmlcn", {"<b>Solo"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListSources lists;
        lists.personal = {certs.make(c.name)};
        OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
        // Waits until the certificate has arrived in the list, because the slot below is called
        // with index 0.
        ASSERT_TRUE(fixtures::spinUntil(
            [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 1; }));
        // The slot is found by name and argument types at run time. If its signature changes, the
        // call fails without a compile error and the owner is not filled in as expected.
        QMetaObject::invokeMethod(&dialog, "onCertificateMenuTriggered", Q_ARG(size_t, 0));
        const auto labels = dialog.findChildren<TextWrapLabel *>();
        ASSERT_FALSE(labels.isEmpty());
        // The first wrapping label is the owner.
        EXPECT_EQ(shownText(*labels.first()), c.lines.join(QLatin1Char('\n')));
        EXPECT_EQ(labels.first()->fullText(), c.lines.join(QLatin1Char('\n')));

        QLabel *card = nullptr;
        // The card is searched for among all widgets of the application, not only below the
        // dialog. It is recognised by its style name and the "table" in its text; the last match
        // is kept.
        for (auto *widget : QApplication::allWidgets()) {
            auto *label = qobject_cast<QLabel *>(widget);
            if (label && label->property("qss") == QStringLiteral("certificateLabel")
                && label->window() != label && label->text().contains("table")) {
                card = label;
            }
        }
        ASSERT_NE(card, nullptr);
        // The card's text is itself markup, so the name has to be escaped in it to come out
        // unchanged here.
        EXPECT_TRUE(shownText(*card).contains(c.lines.first())) << shownText(*card).toStdString();
        // The search text holds the name as it is, without escaping, so that typed characters can
        // match it.
        const std::string search = dialog.certificateEntries().front().searchText;
        EXPECT_NE(search.find(c.lines.first().toStdString()), std::string::npos);
    }
    // ownerText gives escaped text with these arguments: "<" becomes "&lt;" and ">" becomes
    // "&gt;".
    EXPECT_EQ(ownerText(certs.make("htmlcn"), false), "&lt;b&gt;Solo");
}

TEST_F(OutsideText, FileNameToolTipCaptionAndSignatureType)
{
    Documents documents;
    // The tag is the file's extension, which the caption shows in brackets as "(.<b>)".
    const std::string path = documents.write("a.<b>", "text");
    auto p = fixtures::signingParams(R"({"type":"<i>t","files":[)" + fileJson("a", path) + "]}");
    OrvalenVisualizationDialog dialog(p);
    auto *row = dialog.findChild<OrvalenDocumentItemWidget *>();
    ASSERT_NE(row, nullptr);
    // The tool tip and caption are read only after the row has switched to page 1.
    ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
    EXPECT_EQ(shownToolTip(row->previewButton()->toolTip()), "a.<b>");
    EXPECT_TRUE(shownText(*row->caption()).contains("(.<b>)")) << row->caption()->text().toStdString();
    auto *type = row->findChild<QLabel *>("signatureTypeLabel");
    ASSERT_NE(type, nullptr);
    // The format is checked, not just one text: with AutoText another type name could still be
    // taken for markup.
    EXPECT_EQ(type->textFormat(), Qt::PlainText);
}

TEST_F(OutsideText, PinPromptAndToolTipHelper)
{
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    // The markup sits in the token's caption, which the dialog works into its prompt.
    handle->captionText = L"<b>Token</b> • S/N 0001";
    PinDialog dialog(handle);
    const fixtures::PinWidgets w(&dialog);
    ASSERT_NE(w.prompt, nullptr);
    EXPECT_TRUE(shownText(*w.prompt).contains("<b>Token</b>"));

    const struct
    {
        const char *text;
    } tips[] = {{"plain"}, {"<b>bold</b>"}, {"a & b\nline two"}, {"certificate: 01\nstore: <i>x"}};
    // Each text must survive the way through the helper and Qt's own reading of a tool tip,
    // including the line breaks and a lone ampersand.
    for (const auto &tip : tips) {
        SCOPED_TRACE(tip.text);
        EXPECT_EQ(shownToolTip(plainToolTip(QString::fromUtf8(tip.text))),
                  QString::fromUtf8(tip.text));
    }
}

} // namespace
} // namespace orvalen::plugin::ui
