/*
 * Builds a file row of fixed size: a header with icon, name and preview checkbox, and below it an
 * open button and the file size. The constructor has the base class assemble the page from the
 * create methods here and then starts the description of the file. When the description arrives,
 * fillDescription puts it into the widgets made earlier and turns from the progress page to the
 * document page. Ticks of the checkbox then lead through the base class's updateLayout to
 * setExpanded.
 */
#include "ui/civora_document_item_widget.h"

#include "ui/text_helpers.h"

#include <QBitmap>
#include <QBoxLayout>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVariant>

namespace orvalen::plugin::ui {

namespace {

// Keys are lower case with the leading dot, the form in which fileTypeIcon looks them up.
std::map<std::string, std::string> makeIcons()
{
    const std::string folder = ":/file_extension/";
    std::map<std::string, std::string> icons;
    const auto add = [&](std::initializer_list<const char *> extensions, const std::string &icon) {
        for (const char *extension : extensions) {
            icons.emplace(extension, folder + icon);
        }
    };
    add({".cer", ".crt"}, "crt.png");
    add({".doc", ".docx", ".docm"}, "doc.png");
    add({".htm", ".html"}, "htm.png");
    add({".jpg", ".jpeg", ".jpe", ".jfif"}, "jpg.png");
    add({".pps", ".ppsx"}, "pps.png");
    add({".ppt", ".pptx", ".pptm"}, "ppt.png");
    add({".tif", ".tiff"}, "tif.png");
    add({".xls", ".xlsx", ".xlsm"}, "xls.png");
    // The ".unw" entry is also the fallback that fileTypeIcon reads with at(); without it an
    // unknown extension would throw std::out_of_range.
    add({".p7s", ".unw", ""}, "unw.png");
    add({".sgn"}, "xml+sig.png");
    for (const char *extension :
         {".avi", ".bmp", ".csr", ".csv", ".exe", ".flv", ".gif", ".gz",  ".key",
          ".mkv", ".mov", ".mp4", ".mpg", ".ods", ".pcx", ".pdf", ".png", ".rar",
          ".rtf", ".run", ".sig", ".tgz", ".txt", ".xml", ".zip"}) {
        // Skipping the first character drops the dot: ".pdf" gives ":/file_extension/pdf.png".
        icons.emplace(extension, folder + std::string(extension + 1) + ".png");
    }
    return icons;
}

} // namespace

const std::map<std::string, std::string> &CivoraDocumentItemWidget::fileTypeIcons()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::map<std::string, std::string> icons = makeIcons();
    return icons;
}

std::string CivoraDocumentItemWidget::fileTypeIcon(const std::string &extension)
{
    const auto &icons = fileTypeIcons();
    // Lower-casing the key lets ".PDF" find the ".pdf" entry.
    const auto found = icons.find(QString::fromStdString(extension).toLower().toStdString());
    return found != icons.end() ? found->second : icons.at(".unw");
}

CivoraDocumentItemWidget::CivoraDocumentItemWidget(const Params &params, QWidget *parent)
    : DocumentItemWidget(params, parent)
{
    setFixedSize(345, 100);
    // Called from this constructor, so the virtual create methods resolve to this class. It also
    // makes contentStack, which the next line needs.
    addDocumentPage();
    contentStack->setMaximumHeight(120);
    startDescription();
}

CivoraDocumentItemWidget::~CivoraDocumentItemWidget() = default;

QBoxLayout *CivoraDocumentItemWidget::createHeaderLayout()
{
    auto *layout = new QHBoxLayout;
    auto *headerWidget = new QWidget;
    headerWidget->setProperty("qss", QStringLiteral("headerWidget"));
    headerWidget->setFixedHeight(40);
    auto *grid = new QGridLayout(headerWidget);
    grid->setContentsMargins(0, 0, 0, 5);
    grid->setHorizontalSpacing(10);
    iconLabel = new QLabel;
    iconLabel->setFixedHeight(24);
    grid->addWidget(iconLabel, 0, 0);
    auto *textWidget = new QWidget;
    textWidget->setProperty("qss", QStringLiteral("headerTextWidget"));
    auto *textLayout = new QHBoxLayout(textWidget);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(0);
    // The full name stands here until fillDescription replaces it with the elided one.
    headerButton = new QPushButton(QString::fromStdString(file->name));
    headerButton->setProperty("qss", QStringLiteral("headerTextButton"));
    headerButton->setFixedHeight(20);
    textLayout->addWidget(headerButton);
    textLayout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed));
    auto *box = new QCheckBox;
    box->setFixedHeight(20);
    box->setLayoutDirection(Qt::RightToLeft);
    previewBox = box;
    // A click on the name toggles the checkbox, so both ways of opening the preview arrive at
    // updateLayout through the one stateChanged signal.
    connect(headerButton, &QPushButton::clicked, box, &QCheckBox::toggle);
    connect(box, &QCheckBox::stateChanged, this, &DocumentItemWidget::updateLayout);
    textLayout->addWidget(box);
    grid->addWidget(textWidget, 0, 1);
    layout->addWidget(headerWidget);
    return layout;
}

QLabel *CivoraDocumentItemWidget::createCaptionLabel()
{
    // Null tells addDocumentPage to leave out the caption and the spacer after it.
    return nullptr;
}

QBoxLayout *CivoraDocumentItemWidget::createActionsLayout()
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *open = new QPushButton(QStringLiteral("Открыть"));
    open->setProperty("qss", QStringLiteral("linkButton"));
    connect(open, &QPushButton::clicked, this, &DocumentItemWidget::openDocument);
    layout->addWidget(open);
    layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed));
    fileSizeLabel = new QLabel;
    fileSizeLabel->setProperty("qss", QStringLiteral("fileSizeLabel"));
    layout->addWidget(fileSizeLabel);
    return layout;
}

void CivoraDocumentItemWidget::setExpanded(bool expanded)
{
    contentStack->setVisible(expanded);
    setFixedHeight(expanded ? 232 : 100);
}

QPixmap CivoraDocumentItemWidget::scaledPixmap(const QImage &image)
{
    const QPixmap pixmap = QPixmap::fromImage(image);
    // Only wide pictures are scaled: 546 x 200 becomes 273 x 100, while one 200 wide keeps its
    // size.
    return pixmap.width() > 272 ? pixmap.scaledToWidth(273, Qt::FastTransformation) : pixmap;
}

void CivoraDocumentItemWidget::fillDescription()
{
    const bool previewable = isPreviewable(description.extension);
    const bool unsupported = isUnsupported();
    const QPixmap icon(QString::fromStdString(fileTypeIcon(description.extension)));
    iconLabel->setPixmap(icon);
    if (!icon.isNull()) {
        iconLabel->setMask(icon.mask());
    }
    const QString name = QString::fromStdString(description.title);
    // A name that is all extension (".", "..", ".txt") is shown whole.
    const QString base = QFileInfo(name).completeBaseName();
    // Only the last extension is dropped: "report.tar.gz" gives "report.tar".
    const QString stem = base.isEmpty() ? name : base;
    headerButton->setText(QFontMetrics(headerButton->font())
                              .elidedText(stem, Qt::ElideMiddle, previewable ? 180 : 195));
    // Ticking the box emits stateChanged, which loads the preview and expands the row at once. An
    // unsupported file stays unticked, so nothing is loaded for it.
    previewBox->setChecked(single && !unsupported);
    fileSizeLabel->setText(QString::fromStdString(description.sizeText));
    if (unsupported) {
        previewBox->setProperty("qss", QStringLiteral("unsupportedHeaderCheckBox"));
        previewBox->hide();
        previewBox->setEnabled(false);
        headerButton->setEnabled(false);
        showUnsupportedMark(previewable);
    }
    setToolTip(plainToolTip(name));
    // For a ticked box this is a second pass, and the loaded flag keeps the preview from being
    // read again. For an unsupported file the box did not change, so this call is what sets the
    // collapsed height and emits layoutUpdated.
    if (single) {
        updateLayout();
    }
    // Page 0 is the progress picture, page 1 the one made by addDocumentPage.
    setCurrentIndex(1);
}

} // namespace orvalen::plugin::ui
