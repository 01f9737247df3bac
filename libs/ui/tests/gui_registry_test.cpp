/*
 * Checks the constants of both editions, the choice between them by category, and the resources
 * and style sheets they name. expectTexts compares an implementation with a table of literal
 * strings, and the registry tests build GuiRegistry directly from a category instead of using the
 * process-wide instance. Tests that open ":/" paths call initResources() first. The last test
 * needs no registry: it reads both style sheets from the directory in PLUGIN_RESOURCES_DIR.
 */
#include "ui/gui_registry.h"

#include "ui/civora_plugin_gui_registry_impl.h"
#include "ui/orvalen_plugin_gui_registry_impl.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;

namespace {

// The strings expected of one edition. The tables below fill it by position and all members have
// the same type, so a reordered member still compiles and shows up only as failed comparisons.
struct EditionTexts
{
    std::string productName;
    std::string styleSheet;
    std::string name;
    std::string pinPrompt;
    std::string tokenCaption;
    std::string rememberPinText;
    std::string signingTitle;
    std::string signedText;
    // Expected from resourcePath(""), and the start of each longer path; the closing slash belongs
    // to it.
    std::string prefix;
    std::string xmldsig;
    std::string attached;
    std::string detached;
};

// Placeholders such as %1% are compared as they stand; nothing is substituted in these tests.
// Adjacent literals without a comma between them form one string, so a comma added there would
// shift the members that follow.
const EditionTexts orvalenTexts = {
    "OrvalenPlugin",
    ":/orvalen_plugin/style.css",
    "orvalen.plugin",
    "\xD0\x92\xD0\xB2\xD0\xB5\xD0\xB4\xD0\xB8\xD1\x82\xD0\xB5 \xD0\x9F\xD0\x98\xD0\x9D "
    "\xD0\xBF\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB"
    "\xD1\x8F \xD0\xBE\xD1\x82 \xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD\xD0\xB0 \n%1%",
    "%1% \xE2\x80\xA2 S/N %2%",
    "Запомнить ПИН на сеанс работы с этим токеном",
    "Создание электронной подписи",
    "Электронная подпись создана",
    ":/orvalen_plugin/",
    "XMLDSig",
    "присоединенная",
    "отсоединенная",
};

// Names, paths and signature type texts all differ from the table above, so an implementation that
// answered for the wrong edition would fail several comparisons.
const EditionTexts civoraTexts = {
    "\xD0\xA6\xD0\xB8\xD0\xB2\xD0\xBE\xD1\x80\xD0\xBF\xD0\xBB\xD0\xB0\xD0\xB3\xD0\xB8\xD0\xBD",
    ":/civora_plugin/style.css",
    "civora.plugin",
    "Введите ПИН-код от токена \n%1%",
    "%1% (S/N %2%)",
    "Запомнить на этот сеанс работы с токеном",
    "Идет подписание файлов...",
    "Файлы подписаны",
    ":/civora_plugin/",
    "XMLDSig подпись",
    "Присоединенная подпись",
    "Отсоединенная подпись",
};

// Uses EXPECT throughout, so one run reports each text that differs instead of stopping at the
// first.
void expectTexts(const GuiRegistry::Impl &impl, const EditionTexts &texts)
{
    EXPECT_EQ(impl.productName(), texts.productName);
    EXPECT_EQ(impl.styleSheet(), texts.styleSheet);
    EXPECT_EQ(impl.name(), texts.name);
    EXPECT_EQ(impl.pinPrompt(), texts.pinPrompt);
    EXPECT_EQ(impl.tokenCaption(), texts.tokenCaption);
    EXPECT_EQ(impl.rememberPinText(), texts.rememberPinText);
    EXPECT_EQ(impl.signingTitle(), texts.signingTitle);
    EXPECT_EQ(impl.signedText(), texts.signedText);
    EXPECT_EQ(impl.resourcePath(""), texts.prefix);
    EXPECT_EQ(impl.resourcePath("loader.gif"), texts.prefix + "loader.gif");
    // The file name is appended without normalising: the dots stay, as in
    // ":/civora_plugin/../x/./y".
    EXPECT_EQ(impl.resourcePath("../x/./y"), texts.prefix + "../x/./y");
    EXPECT_EQ(impl.signatureTypeName("xmldsig"), texts.xmldsig);
    EXPECT_EQ(impl.signatureTypeName("attached"), texts.attached);
    EXPECT_EQ(impl.signatureTypeName("detached"), texts.detached);
    // Type names are matched exactly. Different letter case, a trailing space or an unknown type
    // gives an empty string, not a default text.
    for (const char *other : {"", "XMLDSIG", "Attached", "detached ", "cades"}) {
        EXPECT_EQ(impl.signatureTypeName(other), "") << other;
    }
}

// Collects every Qt warning while alive.
class WarningCatcher final
{
public:
    // qInstallMessageHandler returns the handler it replaces, and the destructor puts that one
    // back. Nested catchers therefore have to end in reverse order. The list is not cleared here;
    // a test does that itself.
    WarningCatcher() { previous = qInstallMessageHandler(&WarningCatcher::handle); }

    ~WarningCatcher() { qInstallMessageHandler(previous); }

    // Qt takes a plain function as handler, which has no object to write to, so the list is
    // static. It is shared by all catchers and keeps its contents after one is destroyed.
    static std::vector<std::string> &warnings()
    {
        static std::vector<std::string> all;
        return all;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        // Critical and fatal messages are collected too. Nothing is passed on to the previous
        // handler, so debug and info messages are dropped while a catcher lives.
        if (type != QtDebugMsg && type != QtInfoMsg) {
            warnings().push_back(text.toStdString());
        }
    }

    QtMessageHandler previous = nullptr;
};

} // namespace

TEST(GuiRegistry, OwnEditionConstantsByteForByte)
{
    expectTexts(OrvalenPluginGuiRegistryImpl(), orvalenTexts);
}

TEST(GuiRegistry, PortalEditionConstantsByteForByte)
{
    expectTexts(CivoraPluginGuiRegistryImpl(), civoraTexts);
}

TEST(GuiRegistry, EditionChosenByExactCategory)
{
    struct Case
    {
        std::string category;
        std::string edition;
    };

    // Mostly near misses: one changed letter case or one trailing space is enough to fall back to
    // orvalen.plugin.
    const std::vector<Case> cases = {
        {"civora.plugin", "civora.plugin"},
        {"orvalen.plugin", "orvalen.plugin"},
        {"Civora.Plugin", "orvalen.plugin"},
        {"CIVORA.PLUGIN", "orvalen.plugin"},
        {"civora.plugin ", "orvalen.plugin"},
        {"", "orvalen.plugin"},
        {"plugin", "orvalen.plugin"},
    };
    for (const auto &c : cases) {
        const GuiRegistry registry(c.category);
        EXPECT_EQ(registry.impl().name(), c.edition) << c.category;
        EXPECT_EQ(isCivoraEdition(registry), c.edition == "civora.plugin") << c.category;
        // The registry's own resourcePath must give the same answer as the chosen implementation.
        EXPECT_EQ(registry.resourcePath("clear.png"), registry.impl().resourcePath("clear.png"));
    }
}

TEST(GuiRegistry, HoldsBothEditionsAndAnUnknownCategoryGetsItsOwnImplementation)
{
    const GuiRegistry portal("civora.plugin");
    ASSERT_EQ(portal.editions().size(), 2u);
    // Comparing addresses shows that impl() hands out the very object held in the map, not an
    // equal one.
    EXPECT_EQ(&portal.impl(), portal.editions().at("civora.plugin").get());

    const GuiRegistry unknown("something");
    EXPECT_EQ(unknown.impl().name(), "orvalen.plugin");
    // For an unknown category impl() is an object outside editions(), with the same texts as the
    // orvalen.plugin entry. Code must not assume that impl() can be found in the map by address.
    EXPECT_NE(&unknown.impl(), unknown.editions().at("orvalen.plugin").get());
    expectTexts(unknown.impl(), orvalenTexts);
}

TEST(GuiRegistryResources, EveryNamedResourceExistsInBothEditions)
{
    initResources();
    const std::vector<std::string> files = {"style.css",
                                            "loader.gif",
                                            "logo_16x16.png",
                                            "logo_32x32.png",
                                            "logo_64x64.png",
                                            "clear.png",
                                            "certificate_32x32.png",
                                            "attention.png",
                                            "ok.png",
                                            "config.json"};
    for (const auto &category : {"orvalen.plugin", "civora.plugin"}) {
        const GuiRegistry registry(category);
        for (const auto &file : files) {
            const auto path = QString::fromStdString(registry.resourcePath(file));
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        }
        // styleSheet() is a path of its own in the implementation, so it is checked apart from the
        // "style.css" entry above.
        EXPECT_TRUE(QFile::exists(QString::fromStdString(registry.impl().styleSheet())));
    }
}

TEST(GuiRegistryResources, PicturesDecodeAtTheirSizes)
{
    initResources();
    for (const auto &category : {"orvalen.plugin", "civora.plugin"}) {
        const GuiRegistry registry(category);
        // Each number is both width and height, since the pictures are square.
        const std::vector<std::pair<std::string, int>> pictures = {{"logo_16x16.png", 16},
                                                                   {"logo_32x32.png", 32},
                                                                   {"logo_64x64.png", 64},
                                                                   {"certificate_32x32.png", 32},
                                                                   {"clear.png", 20},
                                                                   {"attention.png", 16},
                                                                   {"ok.png", 80}};
        for (const auto &[file, size] : pictures) {
            const QImage image(QString::fromStdString(registry.resourcePath(file)));
            // A null image has no size and no alpha channel, so going on would only add misleading
            // failures for the same file.
            ASSERT_FALSE(image.isNull()) << file;
            EXPECT_EQ(image.width(), size) << file;
            EXPECT_EQ(image.height(), size) << file;
            EXPECT_TRUE(image.hasAlphaChannel()) << file;
        }
        QMovie loader(QString::fromStdString(registry.resourcePath("loader.gif")));
        ASSERT_TRUE(loader.isValid());
        // Also guards the loop below, which would check nothing if the count were zero.
        EXPECT_EQ(loader.frameCount(), 8);
        for (int frame = 0; frame < loader.frameCount(); ++frame) {
            ASSERT_TRUE(loader.jumpToFrame(frame)) << frame;
            EXPECT_EQ(loader.currentImage().size(), QSize(32, 32));
        }
    }
}

TEST(GuiRegistryResources, StyleSheetsParseWithoutWarningAndStartWithTheirIdentifier)
{
    initResources();
    for (const auto &category : {"orvalen.plugin", "civora.plugin"}) {
        const GuiRegistry registry(category);
        QFile file(QString::fromStdString(registry.impl().styleSheet()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The first line has to be a complete comment, opened and closed before the newline. The
        // file is opened without QIODevice::Text, so a carriage return before the newline would
        // fail the next check.
        ASSERT_TRUE(text.startsWith("/* ")) << category;
        EXPECT_TRUE(text.left(text.indexOf('\n')).endsWith(" */")) << category;

        // Declared before the dialog and so destroyed after it: messages from the dialog's
        // destruction still reach the catcher. The list is cleared because it outlives the catcher
        // of the previous edition.
        WarningCatcher catcher;
        WarningCatcher::warnings().clear();
        QDialog dialog;
        auto *layout = new QVBoxLayout(&dialog);
        for (const char *name : {"h1Label", "captionLabel", "errorLabel", "progressWrapperText"}) {
            auto *label = new QLabel(name);
            // The style sheets select widgets by this dynamic property, so it is set before the
            // sheet is applied. The dialog owns the widgets once they are in its layout.
            label->setProperty("qss", name);
            layout->addWidget(label);
        }
        auto *button = new QPushButton("OK");
        button->setProperty("qss", "defaultButton");
        layout->addWidget(button);
        auto *edit = new QLineEdit;
        edit->setProperty("qss", "passwordLineEdit");
        layout->addWidget(edit);
        auto *box = new QCheckBox("remember");
        box->setProperty("qss", "passwordCheckBox");
        layout->addWidget(box);
        dialog.setStyleSheet(QString::fromUtf8(text));
        // Qt normally polishes a widget when it is first shown. This dialog is never shown, so
        // polishing is forced here and on each child; otherwise the palette read below could still
        // be the unstyled one.
        dialog.ensurePolished();
        for (auto *child : dialog.findChildren<QWidget *>()) {
            child->ensurePolished();
        }
        dialog.adjustSize();
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(WarningCatcher::warnings().empty())
            << category << ": " << WarningCatcher::warnings().front();
        // The rules took effect: the default button is painted in the edition's colour.
        EXPECT_NE(button->palette().color(QPalette::ButtonText),
                  QApplication::palette().color(QPalette::ButtonText));
    }
}

TEST(GuiRegistryResources, EveryStyleNameOfTheDialogsHasARule)
{
    const std::vector<std::string> names = {
        "bodyWidget",
        "lineFrame",
        "passwordLine",
        "menuLineFrame",
        "h1Label",
        "h3Label",
        "h4Label",
        "h5Label",
        "captionLabel",
        "valueLabel",
        "errorLabel",
        "certificateLabel",
        "signatureType",
        "fileSizeLabel",
        "contentImageLabel",
        "progressWrapper",
        "progressWrapperMovie",
        "progressWrapperImage",
        "progressWrapperText",
        "lineEdit",
        "passwordLineEdit",
        "findEdit",
        "clearButton",
        "clearButtonWrong",
        "passwordCheckBox",
        "unsupportedCheckBox",
        "unsupportedHeaderCheckBox",
        "defaultButton",
        "cancelButton",
        "linkButton",
        "headerTextButton",
        "popupButton",
        "menuStackedWidget",
        "menuFrame",
        "menuListWidget",
        "contentStackedWidget",
        "documentItemWidget",
        "documentPage",
        "cancelMessageBox",
    };
    for (const auto &edition : {"orvalen", "civora"}) {
        // The macro and the literal join into one string, in which %1 becomes the edition:
        // "/orvalen_plugin/style.css" for "orvalen".
        QFile file(QString(PLUGIN_RESOURCES_DIR "/%1_plugin/style.css").arg(edition));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << edition;
        const std::string text = file.readAll().toStdString();
        for (const auto &name : names) {
            // The search is for exact text, with these quotes and no spaces. The closing quote
            // matters: without it "clearButtonWrong" would satisfy the search for "clearButton".
            EXPECT_NE(text.find("[qss=\"" + name + "\"]"), std::string::npos)
                << edition << ": " << name;
        }
    }
}
