/*
 * Shows a small box with a picture, rich text and a Close button, all laid out once in the
 * constructor from the given parameters. The child widgets hang on the dialog through Qt parents,
 * so none is deleted by hand. The button and the Escape key both end in QDialog's reject.
 */
#include "src/about_dialog.h"

#include "src/dialog_buttons_style.h"
#include "ui/fonts.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace orvalen::plugin {

AboutDialog::AboutDialog(const Params &params)
    : QDialog(nullptr)
{
    ui::ensureFonts();
    setWindowTitle(params.title);
    setWindowModality(Qt::WindowModal);
    setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);

    QPixmap icon(32, 32);
    icon.load(params.iconPath);
    setWindowIcon(QIcon(icon));
    QPixmap picture(64, 64);
    picture.load(params.pixmapPath);

    auto *layout = new QGridLayout(this);
    // The layout dictates the size, so the box fits its content and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *pictureLabel = new QLabel(this);
    pictureLabel->setPixmap(picture);
    layout->addWidget(pictureLabel, 0, 0, 1, 1);

    auto *textLabel = new QLabel(params.title + "<br/><br/>" + params.text, this);
    textLabel->setWordWrap(true);
    textLabel->setOpenExternalLinks(true);
    // Setting the flags replaces the label's defaults, so the link flags must stand next to text
    // selection or links would stop responding.
    textLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse
                                       | Qt::LinksAccessibleByKeyboard);
    layout->addWidget(textLabel, 0, 1, 4, 4);

    auto *buttons = new QDialogButtonBox(this);
    // The box owns its style, so the style outlives every button that uses it.
    auto *style = new ui::DialogButtonsStyle();
    style->setParent(buttons);
    buttons->setStyle(style);
    // Close carries the reject role, so a click arrives as rejected(), not accepted().
    buttons->addButton(QDialogButtonBox::Close)->setText(tr("Close"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons, 4, 0, 1, 5);
}

AboutDialog::~AboutDialog() = default;

bool AboutDialog::event(QEvent *event)
{
    // Claim Escape before any shortcut does, so it arrives as a key press and closes the box.
    if (event->type() == QEvent::ShortcutOverride) {
        // Qt delivers ShortcutOverride as a QKeyEvent, which makes the static cast valid.
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

} // namespace orvalen::plugin
