/*
 * Builds the widget tree of the signing window: a scrolling body with the title, the document rows
 * and the certificate column, and below it a fixed row with the sign and cancel buttons.
 * createWindowLayout is the entry; it calls the other builders, which keep the main widgets in
 * members of the dialog and hand the finished piece back to be placed. The pieces are made without
 * a parent and get one once their layout belongs to a widget. request, certificate, hash and
 * elementPath are read while building, so they must be set beforehand.
 */
#include "ui/base_visualization_dialog.h"
#include "ui/gui_registry.h"
#include "ui/proxy_styles.h"
#include "ui/text_wrap_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

// The signing dialog's window: the builders from which the editions compose it.
namespace orvalen::plugin::ui {

namespace {

// The layout takes ownership of the item. Fixed keeps the given size and Expanding takes free
// space, so (1, 10, Expanding, Fixed) in a column is a vertical gap of 10 pixels.
void addSpacer(QBoxLayout *layout,
               int width,
               int height,
               QSizePolicy::Policy horizontal,
               QSizePolicy::Policy vertical)
{
    layout->addItem(new QSpacerItem(width, height, horizontal, vertical));
}

// Style sheets can select on this dynamic property. Qt does not restyle a widget when such a
// property changes later, so it is set before the widget is first shown.
void setStyleName(QWidget *widget, const QString &name)
{
    widget->setProperty("qss", name);
}

} // namespace

QLabel *BaseVisualizationDialog::createLabel(const QString &text, const QString &styleName)
{
    auto *label = new QLabel(text);
    setStyleName(label, styleName);
    return label;
}

QFrame *BaseVisualizationDialog::createLine(const QString &styleName)
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setStyleName(line, styleName);
    return line;
}

void BaseVisualizationDialog::createWindowLayout()
{
    bodyWidget = new QWidget;
    bodyWidget->setProperty("qss", QStringLiteral("bodyWidget"));
    auto *bodyLayout = new QVBoxLayout(bodyWidget);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    bodyLayout->addLayout(createTitleLayout());
    bodyLayout->addLayout(createContentLayout());

    // On a screen too small for the whole window the body scrolls, and the buttons below it
    // stay in view.
    auto *bodyScroll = new QScrollArea;
    bodyScroll->setObjectName(QStringLiteral("bodyScroll"));
    bodyScroll->setFrameShape(QFrame::NoFrame);
    // Lets the body grow with the viewport; without it the body would stay at its own size hint.
    bodyScroll->setWidgetResizable(true);
    bodyScroll->setWidget(bodyWidget);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bodyScroll);
    layout->addWidget(createLine(QStringLiteral("lineFrame")));
    layout->addLayout(createButtonsLayout());
}

QHBoxLayout *BaseVisualizationDialog::createTitleLayout()
{
    titleLayout = new QHBoxLayout;
    titleLayout->setSpacing(0);
    titleLayout->addWidget(
        createLabel(QObject::tr("Signing files"), QStringLiteral("h1Label")), 0, Qt::AlignLeft);
    return titleLayout;
}

// Documents stand on the left, the options and the certificate in a column on the right. The card
// is built before the chooser, so ownerLabel, serialLabel and validityLabel exist when the chooser
// asks for the certificates.
QHBoxLayout *BaseVisualizationDialog::createContentLayout()
{
    contentLayout = new QHBoxLayout;
    contentLayout->addWidget(createDocumentList());

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 10, 0, 0);
    column->setSpacing(5);

    // One frame around the caption, the field and the gap below them, so that hiding optionsFrame
    // removes all of it together.
    optionsFrame = new QFrame;
    optionsLayout = new QVBoxLayout(optionsFrame);
    optionsLayout->setContentsMargins(0, 0, 0, 0);
    optionsLayout->setSpacing(5);
    optionsLayout->addWidget(
        createLabel(QObject::tr("Signature Options"), QStringLiteral("h3Label")));
    addSpacer(optionsLayout, 1, 10, QSizePolicy::Expanding, QSizePolicy::Fixed);
    optionsLayout->addWidget(createHashAlgorithmCaption());
    hashAlgorithmEdit = new QLineEdit;
    setStyleName(hashAlgorithmEdit, QStringLiteral("lineEdit"));
    hashAlgorithmEdit->setContextMenuPolicy(Qt::NoContextMenu);
    hashAlgorithmEdit->setReadOnly(true);
    optionsLayout->addWidget(hashAlgorithmEdit);
    addSpacer(optionsLayout, 1, 25, QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(optionsFrame);

    column->addWidget(createLabel(QObject::tr("Certificate"), QStringLiteral("h3Label")));
    addSpacer(column, 1, 10, QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(createCertificateCard());
    column->addWidget(createCertificateChooser());
    addSpacer(column, 1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding);
    contentLayout->addLayout(column);
    addSpacer(contentLayout, 1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    return contentLayout;
}

// Makes one row widget for each file of the request. A list item does not follow the size of the
// widget laid over it, so the size is copied to the item once here and again on each layoutUpdated
// of the row.
QListWidget *BaseVisualizationDialog::createDocumentList()
{
    documentList = new QListWidget;
    documentList->setSpacing(2);
    documentList->setFrameShape(QFrame::NoFrame);
    documentList->setFocusPolicy(Qt::NoFocus);
    documentList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    documentList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    documentList->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    documentList->setSelectionMode(QAbstractItemView::SingleSelection);

    const bool single = request->files.size() == 1;
    // A reference, because params.file takes its address: a copy would die with the iteration and
    // leave the pointer dangling.
    for (const FileInfo &document : request->files) {
        auto *item = new QListWidgetItem(documentList);
        DocumentItemWidget::Params params;
        params.file = &document;
        params.certificate = &certificate;
        // A record for this document in filesSignParams takes precedence over the request's own
        // type; the xml settings below follow the same rule.
        params.type = request->signatureType(document);
        params.single = single;
        params.xml = request->signatureXml(document);
        params.hash = hash;
        params.elementPath = elementPath;
        DocumentItemWidget *row = createDocumentItem(params, this);
        documentList->setItemWidget(item, row);
        item->setSizeHint(row->sizeHint());
        // Direct, so that the item already has the row's new size when the row's emit returns.
        connect(
            row,
            &DocumentItemWidget::layoutUpdated,
            this,
            [item, row] { item->setSizeHint(row->size()); },
            Qt::DirectConnection);
        // Called directly, the handler gets the exception_ptr without a queued copy, which would
        // need the type registered with Qt's meta-type system.
        connect(
            row,
            &DocumentItemWidget::adjustFailed,
            this,
            [this](std::exception_ptr error) { onRowFailed(error); },
            Qt::DirectConnection);
        // The opposite direction to the row's signal of the same name: here the dialog's signal
        // reaches each row.
        connect(
            this, &BaseVisualizationDialog::layoutUpdated, row, &DocumentItemWidget::updateLayout);
    }
    return documentList;
}

QFrame *BaseVisualizationDialog::createCertificateCard()
{
    cardFrame = new QFrame;
    auto *cardLayout = new QVBoxLayout(cardFrame);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    cardLayout->addWidget(createLabel(QObject::tr("Owner"), QStringLiteral("captionLabel")));
    ownerLabel = new TextWrapLabel;
    setStyleName(ownerLabel, QStringLiteral("valueLabel"));
    cardLayout->addWidget(ownerLabel);
    cardLayout->addWidget(
        createLabel(QObject::tr("Serial number"), QStringLiteral("captionLabel")));
    serialLabel = new TextWrapLabel;
    setStyleName(serialLabel, QStringLiteral("valueLabel"));
    cardLayout->addWidget(serialLabel);
    cardLayout->addWidget(createLabel(QObject::tr("Validity"), QStringLiteral("captionLabel")));
    validityLabel = new QLabel;
    validityLabel->setTextFormat(Qt::PlainText);
    setStyleName(validityLabel, QStringLiteral("valueLabel"));
    cardLayout->addWidget(validityLabel);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto *view = new QPushButton(QObject::tr("View"));
    setStyleName(view, QStringLiteral("linkButton"));
    connect(
        view, &QPushButton::clicked, this, &BaseVisualizationDialog::onViewCertificateButtonClick);
    row->addWidget(view);
    // Decided once, while building: a certificate set later neither adds nor removes this button
    // here.
    if (!certificate) {
        auto *change = new QPushButton(QObject::tr("Change Certificate"));
        change->setObjectName(QStringLiteral("changeCertificateButton"));
        setStyleName(change, QStringLiteral("linkButton"));
        connect(change,
                &QPushButton::clicked,
                this,
                &BaseVisualizationDialog::onChangeCertificateButtonClick);
        row->addWidget(change);
    }
    addSpacer(row, 1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed);
    cardLayout->addLayout(row);
    adjustCardSpacing(cardLayout);
    return cardFrame;
}

QFrame *BaseVisualizationDialog::createCertificateChooser()
{
    auto *menuStyle = new MenuStyle;
    // QWidget::setStyle does not take ownership, so ownedStyles holds the style, which must live
    // as long as the menu uses it.
    ownedStyles.emplace_back(menuStyle);
    certificateMenu.setStyle(menuStyle);
    certificateMenu.build(createMenuFooter());
    connect(&certificateMenu, &CertificateMenu::chosen, this, [this](int row) {
        // Any negative row becomes the largest size_t, which can be no index: 2 stays 2, while -1
        // and -7 both give size_t(-1).
        chooseCertificate(row < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(row));
    });

    if (!certificate) {
        // The card's labels exist by now, but this pass has not yet built hintLabel, chooseButton
        // or signButton, so the call must not rely on them.
        onUpdateCertificatesButtonClick();
    }

    chooserFrame = new QFrame;
    auto *layout = new QVBoxLayout(chooserFrame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    hintLabel = new QLabel;
    setStyleName(hintLabel, QStringLiteral("valueLabel"));
    hintLabel->setWordWrap(false);
    layout->addWidget(hintLabel);
    addSpacer(layout, 1, 15, QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *choose = new QPushButton(QObject::tr("Choose certificate"));
    chooseButton = choose;
    choose->setObjectName(QStringLiteral("chooseCertificateButton"));
    setStyleName(choose, QStringLiteral("popupButton"));
    // Usable only when the registered GUI implementation carries this name; with another one the
    // button is shown disabled.
    choose->setEnabled(GuiRegistry::instance().impl().name() == "orvalen.plugin");
    choose->installEventFilter(this);
    connect(choose,
            &QPushButton::clicked,
            this,
            &BaseVisualizationDialog::onSelectCertificateButtonClick);
    row->addWidget(choose, 0, Qt::AlignLeft);
    addSpacer(row, 1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addLayout(row);
    return chooserFrame;
}

QHBoxLayout *BaseVisualizationDialog::createButtonsLayout()
{
    buttonsLayout = new QHBoxLayout;
    addSpacer(buttonsLayout, 1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    signButton = new QPushButton(QObject::tr("Sign files"));
    signButton->setObjectName(QStringLiteral("signButton"));
    setStyleName(signButton, QStringLiteral("defaultButton"));
    // Return in the dialog presses this button unless a focused auto-default button, such as
    // Cancel, takes the key.
    signButton->setDefault(true);
    // Signing needs a certificate, so without one the button starts disabled.
    signButton->setEnabled(static_cast<bool>(certificate));
    connect(signButton, &QPushButton::clicked, this, &BaseVisualizationDialog::onSignButtonClick);
    buttonsLayout->addWidget(signButton);
    cancelButton = new QPushButton(QObject::tr("Cancel"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // Focused, it answers Return as buttons in a dialog do.
    cancelButton->setAutoDefault(true);
    connect(
        cancelButton, &QPushButton::clicked, this, &BaseVisualizationDialog::onCancelButtonClick);
    buttonsLayout->addWidget(cancelButton);
    return buttonsLayout;
}

} // namespace orvalen::plugin::ui
