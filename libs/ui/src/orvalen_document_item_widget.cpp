/*
 * Builds one document's card: a check box carrying the title, a caption with type and size, and a
 * row of actions, all over a content area that opens and closes. The create methods make the
 * widgets and keep pointers to them, fillDescription later puts the document's data into them, and
 * ticking the box runs the base class's updateLayout. The previewBox, captionLabel and
 * copyHashButton pointers are therefore shared state that must be set before fillDescription or
 * setExpanded runs.
 */
#include "ui/orvalen_document_item_widget.h"

#include "ui/gui_registry.h"
#include "ui/text_helpers.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVariant>

namespace orvalen::plugin::ui {

OrvalenDocumentItemWidget::OrvalenDocumentItemWidget(const Params &params, QWidget *parent)
    : DocumentItemWidget(params, parent)
{
    // This is the collapsed size; setExpanded changes only the height, so the width stays at 365.
    setFixedSize(365, 84);
    addDocumentPage();
    contentStack->setMaximumHeight(135);
    startDescription();
}

OrvalenDocumentItemWidget::~OrvalenDocumentItemWidget() = default;

QBoxLayout *OrvalenDocumentItemWidget::createHeaderLayout()
{
    auto *layout = new QHBoxLayout;
    auto *box = new QCheckBox;
    // Right-to-left direction puts the tick mark to the right of the title.
    box->setLayoutDirection(Qt::RightToLeft);
    previewBox = box;
    layout->addWidget(box, 0, Qt::AlignRight);
    connect(box, &QCheckBox::stateChanged, this, &DocumentItemWidget::updateLayout);
    return layout;
}

QLabel *OrvalenDocumentItemWidget::createCaptionLabel()
{
    captionLabel = new QLabel;
    captionLabel->setProperty("qss", QStringLiteral("captionLabel"));
    return captionLabel;
}

QBoxLayout *OrvalenDocumentItemWidget::createActionsLayout()
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *open = new QPushButton(QObject::tr("Open file"));
    open->setProperty("qss", QStringLiteral("linkButton"));
    connect(open, &QPushButton::clicked, this, &DocumentItemWidget::openDocument);
    layout->addWidget(open);
    copyHashButton = new QPushButton(QObject::tr("Copy hash"));
    copyHashButton->setProperty("qss", QStringLiteral("linkButton"));
    connect(copyHashButton, &QPushButton::clicked, this, &DocumentItemWidget::copyHash);
    // Visibility follows the certificate choice at this moment; setExpanded asks again, so a
    // choice made later shows up there.
    copyHashButton->setVisible(certificateChosen());
    layout->addWidget(copyHashButton);
    layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed));
    auto *typeLabel = new QLabel(
        QString::fromUtf8(GuiRegistry::instance().impl().signatureTypeName(type).c_str()));
    typeLabel->setTextFormat(Qt::PlainText);
    typeLabel->setObjectName(QStringLiteral("signatureTypeLabel"));
    typeLabel->setProperty("qss", QStringLiteral("signatureType"));
    layout->addWidget(typeLabel);
    return layout;
}

void OrvalenDocumentItemWidget::setExpanded(bool expanded)
{
    copyHashButton->setVisible(certificateChosen());
    contentStack->setVisible(expanded);
    setFixedHeight(expanded ? 228 : 84);
}

QPixmap OrvalenDocumentItemWidget::scaledPixmap(const QImage &image)
{
    const QPixmap pixmap = QPixmap::fromImage(image);
    // Only wide images are scaled, with their proportions kept: 650x400 becomes 325x200, while one
    // 324 wide or less is returned as it is, never enlarged.
    return pixmap.width() > 324 ? pixmap.scaledToWidth(325, Qt::FastTransformation) : pixmap;
}

void OrvalenDocumentItemWidget::fillDescription()
{
    const bool previewable = isPreviewable(description.extension);
    const bool unsupported = isUnsupported();
    const QString name = QString::fromStdString(description.title);
    // Ticking the box emits stateChanged and so already runs updateLayout, before the caption
    // below is set.
    previewBox->setChecked(single && !unsupported);
    // Eliding in the middle keeps the start of the name and its extension readable; the tooltip
    // carries the full name.
    previewBox->setText(QFontMetrics(previewBox->font()).elidedText(name, Qt::ElideMiddle, 326));
    previewBox->setToolTip(plainToolTip(name));
    const QString typeText = QString::fromStdString(description.typeText);
    const QString sizeText = QString::fromStdString(description.sizeText);
    // The extension comes from the document's name: shown as it is.
    captionLabel->setTextFormat(Qt::PlainText);
    // One arg call with all the values replaces the markers in a single pass, so a "%1" inside an
    // extension stays plain text. For example, "PDF", "pdf" and "12 KB" give "PDF (pdf) 12 KB".
    captionLabel->setText(
        description.extension.empty()
            ? QStringLiteral("%0 %1").arg(typeText, sizeText)
            : QStringLiteral("%0 (%1) %2")
                  .arg(typeText, QString::fromStdString(description.extension), sizeText));
    if (unsupported) {
        previewBox->setProperty("qss", QStringLiteral("unsupportedCheckBox"));
        previewBox->setEnabled(false);
        showUnsupportedMark(previewable);
    }
    if (single) {
        // A single unsupported document leaves its box clear, which emits no signal, so the layout
        // has to be updated by hand.
        updateLayout();
    }
    setCurrentIndex(1);
}

} // namespace orvalen::plugin::ui
