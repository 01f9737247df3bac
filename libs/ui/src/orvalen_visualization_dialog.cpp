/*
 * Gives the signing dialog its edition-specific look on top of the base dialog. The constructor
 * has the window built first, then sets margins, widths and the hint text, and updates the layout
 * last. The other methods supply or adjust single parts: the document cards, the certificate-list
 * footer, the hash caption, the card spacing and the message box.
 */
#include "ui/orvalen_visualization_dialog.h"

#include "ui/orvalen_document_item_widget.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QVariant>

namespace orvalen::plugin::ui {

OrvalenVisualizationDialog::OrvalenVisualizationDialog(const Params &params)
    : BaseVisualizationDialog(params)
{
    // Has to come first: the lines below work on layouts and widgets that must exist by then.
    createWindowLayout();

    titleLayout->setContentsMargins(12, 16, 0, 14);
    contentLayout->setContentsMargins(7, 0, 7, 0);
    contentLayout->setSpacing(12);
    hashAlgorithmEdit->setFixedWidth(274);
    // Ten pixels wider than the fixed 365 of an OrvalenDocumentItemWidget card, so change the two
    // together.
    documentList->setFixedWidth(375);
    hintLabel->setText(QStringLiteral("Выберите сертификат, которым хотите<br/>подписать файлы"));
    buttonsLayout->setContentsMargins(18, 20, 15, 20);
    buttonsLayout->setSpacing(12);
    updateLayout();
}

OrvalenVisualizationDialog::~OrvalenVisualizationDialog() = default;

void OrvalenVisualizationDialog::adjustCardSpacing(QBoxLayout *cardLayout)
{
    // Going from the back keeps the lower indexes valid while spacers are inserted. Four items get
    // gaps of 3, 8 and 3 pixels, so they read as two pairs; with fewer than two items nothing is
    // inserted.
    for (int i = cardLayout->count() - 1; i >= 1; --i) {
        cardLayout->insertSpacing(i, i % 2 != 0 ? 3 : 8);
    }
}

QLayout *OrvalenVisualizationDialog::createMenuFooter()
{
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(8, 8, 8, 8);
    footer->setSpacing(7);
    updateButton = new QPushButton(QObject::tr("Update list"));
    updateButton->setObjectName(QStringLiteral("updateButton"));
    connect(updateButton,
            &QPushButton::clicked,
            this,
            &BaseVisualizationDialog::onUpdateCertificatesButtonClick);
    footer->addWidget(updateButton);
    updateHint = createLabel(QObject::tr("If the certificate is not found, connect the<br/>token "
                                         "to the computer and update the list"),
                             QStringLiteral("captionLabel"));
    footer->addWidget(updateHint);
    footer->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return footer;
}

DocumentItemWidget *
OrvalenVisualizationDialog::createDocumentItem(const DocumentItemWidget::Params &params,
                                               QWidget *parent)
{
    // The parent is handed on to the widget, which ties the card's lifetime to it.
    return new OrvalenDocumentItemWidget(params, parent);
}

QWidget *OrvalenVisualizationDialog::createHashAlgorithmCaption()
{
    return createLabel(QObject::tr("Hash algorithm"), QStringLiteral("h4Label"));
}

void OrvalenVisualizationDialog::adjustMessageBoxLayout(QGridLayout *layout)
{
    // The icon's place is dropped: the box shows its question alone.
    if (QLayoutItem *item = layout->itemAt(0)) {
        // removeItem only detaches the item and leaves its ownership here, hence the delete below.
        // Deleting a layout item does not delete its widget, which would stay visible at its old
        // place unless hidden, and the widget must be fetched while the item still exists.
        layout->removeItem(item);
        if (QWidget *widget = item->widget()) {
            widget->hide();
        }
        delete item;
    }
}

} // namespace orvalen::plugin::ui
