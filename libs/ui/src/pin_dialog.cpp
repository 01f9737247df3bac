/*
 * Asks for the secret of one AuthHandle and repeats the login until an entry is accepted, the user
 * gives up, the attempts run out or the back end throws. The constructor tries a remembered secret
 * first and builds the widgets only if that one is missing or rejected. From then on the handle
 * holds the state: onOkButtonClick() makes an attempt, and updateLayout() copies the handle's
 * error text and lock into the widgets. The textChanged connection keeps the OK button in step
 * with the lock, also after a check. The event handlers log what happens and pass the event on to
 * QDialog.
 */
#include "ui/pin_dialog.h"

#include "shared/secret.h"
#include "ui/auth_handle.h"
#include "ui/dialog.h"
#include "ui/gui_registry.h"
#include "ui/progress_wrapper.h"
#include "ui/remembered_secrets.h"
#include "ui/secret_line_edit.h"
#include "ui/text_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/log/trivial.hpp>

#include <array>

namespace orvalen::plugin::ui {

namespace {

constexpr QSize civoraSize(500, 315);
constexpr QSize orvalenSize(515, 225);
// The portal edition grows by this much once an error line is shown.
constexpr int civoraErrorGrowth = 20;
// How long the check indicator stays up before the secret is tried.
constexpr unsigned long checkPauseMs = 300;

void setStyleName(QWidget *widget, const char *name)
{
    widget->setProperty("qss", QString::fromLatin1(name));
}

// A style sheet rule that selects on a property is matched when the widget is polished, so a new
// "qss" value shows only after this.
void restyle(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The window a dialog opened now should belong to: the active, visible main window or
// dialog (the signing dialog included) that is not a pop-up.
QWidget *activeParent()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // Qt::Popup (0x9) contains the Qt::Window bit (0x1), so the mask is compared with the
        // whole value: a dialog (0x3) gives 0x1 and passes, while a test for non-zero would turn
        // every window away. Tool windows and tooltips contain all of Qt::Popup and are skipped
        // too.
        if (widget->isVisible() && widget->isWindow() && widget->isActiveWindow()
            && (widget->windowFlags() & Qt::Popup) != Qt::Popup
            && (qobject_cast<QMainWindow *>(widget) || qobject_cast<QDialog *>(widget)
                || qobject_cast<Dialog *>(widget))) {
            return widget;
        }
    }
    return nullptr;
}

} // namespace

PinDialog::PinDialog(const std::shared_ptr<AuthHandle> &handle)
    : QDialog(activeParent())
    , authHandle(handle)
{
    // On success no widget is made and the handle's status is 0, which tells runDialog() not to
    // call exec(). updateLayout(), onOkButtonClick() and the destructor check for null widgets
    // because of this path.
    if (loginWithRememberedSecret(*authHandle)) {
        return;
    }
    build();
}

PinDialog::~PinDialog()
{
    // The widgets' own destruction moves the focus around; by then this is no PinDialog.
    for (QWidget *watched : watchedWidgets()) {
        if (watched) {
            watched->removeEventFilter(this);
        }
    }
}

QSize PinDialog::sizeHint() const
{
    return isCivoraEdition() ? civoraSize : orvalenSize;
}

void PinDialog::build()
{
    initResources();
    const GuiRegistry &registry = GuiRegistry::instance();
    const bool civora = isCivoraEdition(registry);

    setWindowTitle(QString::fromStdString(registry.impl().productName()));
    // Blocks the parent window and its ancestors only; exec() would make a dialog without a
    // modality of its own block the whole application.
    setWindowModality(Qt::WindowModal);
    setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(sizeHint());
    setFont(QFont(QStringLiteral("Segoe UI"), 14, QFont::Normal));
    QIcon icon;
    icon.addFile(QString::fromStdString(registry.resourcePath("logo_32x32.png")), QSize(32, 32));
    setWindowIcon(icon);

    auto *separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    setStyleName(separator, "passwordLine");

    contentFrame = new QFrame(this);
    promptLabel = new QLabel(QString::fromStdWString(authHandle->prompt()), contentFrame);
    // The prompt names the token or container: shown as it is, never as markup.
    promptLabel->setTextFormat(Qt::PlainText);
    setStyleName(promptLabel, "h4Label");
    errorLabel = new QLabel(contentFrame);
    setStyleName(errorLabel, civora ? "errorLabel" : "h4Label");

    passwordEdit = new SecretLineEdit(contentFrame);
    // The standard menu's paste would go past SecretLineEdit::pasteFrom(), which makes room first
    // and overwrites its copy of the text afterwards.
    passwordEdit->setContextMenuPolicy(Qt::NoContextMenu);
    // A child of the field, placed by fixed coordinates and by no layout, so its geometry has to
    // change along with the field's width.
    clearButton = new QToolButton(passwordEdit);
    clearButton->hide();
    clearButton->setAutoRaise(true);
    clearButton->setCursor(Qt::ArrowCursor);

    rememberBox = new QCheckBox(QString::fromStdWString(authHandle->rememberText()), contentFrame);
    setStyleName(rememberBox, "passwordCheckBox");

    auto *contentLayout = new QVBoxLayout(contentFrame);
    if (civora) {
        clearButton->setGeometry(374, 17, 24, 24);

        contentLayout->setContentsMargins(24, 14, 24, 8);
        contentLayout->setSpacing(0);
        auto *passwordFrame = new QFrame(contentFrame);
        passwordFrame->setObjectName(QStringLiteral("passwordFrame"));
        auto *passwordLayout = new QVBoxLayout(passwordFrame);
        passwordLayout->setContentsMargins(0, 0, 0, 0);
        passwordLayout->setSpacing(5);
        passwordLayout->addWidget(promptLabel);
        passwordLayout->addWidget(errorLabel);
        passwordLayout->addWidget(passwordEdit);
        contentLayout->addWidget(passwordFrame);
        contentLayout->addWidget(rememberBox);
    } else {
        setStyleName(passwordEdit, "passwordLineEdit");
        // The window's 515 less the two margins of 12 leaves 491, so 490 fits. The clear button
        // below ends at 455 + 30 = 485, just inside the field.
        passwordEdit->setFixedWidth(490);
        clearButton->setIcon(QIcon(QString::fromStdString(registry.resourcePath("clear.png"))));
        clearButton->setIconSize(QSize(20, 20));
        clearButton->setGeometry(455, 0, 30, 30);
        rememberBox->setEnabled(!authHandle->isLocked());

        contentLayout->setContentsMargins(12, 25, 12, 7);
        contentLayout->setSpacing(4);
        contentLayout->addWidget(promptLabel);
        contentLayout->addWidget(passwordEdit);
        contentLayout->addWidget(errorLabel);
        contentLayout->addItem(
            new QSpacerItem(1, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
        contentLayout->addWidget(rememberBox);
    }

    // Both buttons start without a parent; adding them to the layout of navFrame below makes
    // navFrame their owner.
    okButton = new QPushButton(tr("OK"));
    setStyleName(okButton, "defaultButton");
    cancelButton = new QPushButton(tr("Cancel"));
    setStyleName(cancelButton, "cancelButton");

    connect(clearButton, &QToolButton::clicked, this, [this] {
        clearButton->hide();
        // Setting an empty text alone would leave the old characters in the field's buffer and
        // undo history; wipe() overwrites both.
        passwordEdit->wipe();
        okButton->setEnabled(!authHandle->isLocked());
    });
    // This also brings OK back after a refused check: onOkButtonClick() disables it, and wiping a
    // non-empty entry ends in one textChanged. Wiping an empty field sends no signal, so OK then
    // stays disabled until something is typed.
    connect(passwordEdit, &QLineEdit::textChanged, this, [this](const QString &text) {
        clearButton->setVisible(!text.isEmpty());
        okButton->setEnabled(!authHandle->isLocked());
    });
    connect(okButton, &QPushButton::clicked, this, &PinDialog::onOkButtonClick);
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        logState("is cancelled by its Cancel button");
        reject();
    });
    // Ready once the window is active and its field holds the keyboard focus: only then do
    // typed keys reach the field. Where else the focus goes is logged too: a Return on a
    // button presses that button.
    for (QWidget *watched : watchedWidgets()) {
        watched->installEventFilter(this);
    }

    auto *navFrame = new QFrame(this);
    navFrame->setObjectName(QStringLiteral("navFrame"));
    auto *buttonLayout = new QHBoxLayout(navFrame);
    if (civora) {
        buttonLayout->setContentsMargins(24, 14, 24, 16);
        buttonLayout->setSpacing(24);
    } else {
        buttonLayout->setContentsMargins(0, 16, 16, 20);
        buttonLayout->setSpacing(12);
    }
    buttonLayout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttonLayout->addWidget(okButton);
    buttonLayout->addWidget(cancelButton);

    auto *outerLayout = new QVBoxLayout(this);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    outerLayout->setSpacing(civora ? 2 : 4);
    outerLayout->addWidget(contentFrame);
    outerLayout->addWidget(separator);
    outerLayout->addWidget(navFrame);

    // Needed before the first show: a rejected remembered secret has already been through login(),
    // so the handle may hold an error text or be locked by now.
    updateLayout();
}

void PinDialog::updateLayout()
{
    if (!passwordEdit) {
        return;
    }
    const QString text = QString::fromStdWString(authHandle->errorText());
    errorLabel->setText(text);
    errorLabel->setVisible(!text.isEmpty());
    const bool locked = authHandle->isLocked();
    passwordEdit->setEnabled(!locked);
    promptLabel->setEnabled(!locked);
    // Only disables. Enabling OK is left to the textChanged handler, so a call of this method
    // never brings the button back by itself.
    if (locked) {
        okButton->setEnabled(false);
    }
    if (!text.isEmpty()) {
        if (isCivoraEdition()) {
            // Counted from the base height and not from the current one, so repeated errors do not
            // add up: 315 + 20 = 335 after the first refusal and after the third.
            setFixedHeight(sizeHint().height() + civoraErrorGrowth);
        }
        setStyleName(clearButton, "clearButtonWrong");
    } else {
        setStyleName(passwordEdit, "passwordLineEdit");
        setStyleName(clearButton, "clearButton");
    }
    restyle(passwordEdit);
    restyle(clearButton);
}

// build() installs the event filter on this list and the destructor removes it from the same list,
// so a widget added here is covered by both. eventFilter() tells the widgets apart one by one and
// has to be extended with it.
std::array<QWidget *, 4> PinDialog::watchedWidgets() const
{
    return {passwordEdit, rememberBox, okButton, cancelButton};
}

// Callers pass fixed phrases and nothing taken from the entry. internalWinId() reads the window's
// id without creating a native window, as winId() would.
void PinDialog::logState(const char *what) const
{
    BOOST_LOG_TRIVIAL(info) << "ui: the secret prompt in window " << internalWinId() << " " << what;
}

bool PinDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == passwordEdit) {
        // The focus counts only in an active window. Clearing the flag lets keyPressEvent() report
        // missed keys once more the next time the field loses the focus.
        if (event->type() == QEvent::FocusIn && isActiveWindow()) {
            missedKeyLogged = false;
            logState("is ready for input");
        } else if (event->type() == QEvent::FocusOut) {
            logState("lost the input focus");
        }
    } else if (event->type() == QEvent::FocusIn) {
        // Four widgets are watched and the other three are ruled out by now, so the last case is
        // the remember box.
        logState(watched == okButton       ? "has the focus on its OK button"
                 : watched == cancelButton ? "has the focus on its Cancel button"
                                           : "has the focus on its remember box");
    }
    return QDialog::eventFilter(watched, event);
}

void PinDialog::keyPressEvent(QKeyEvent *event)
{
    // What reaches the dialog itself is what its focused widget did not take.
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Follows the condition under which QDialog presses its default button: Enter on the keypad
    // arrives with KeypadModifier and counts, Ctrl+Return does not.
    const bool enter = (event->key() == Qt::Key_Return && modifiers == Qt::NoModifier)
                       || (event->key() == Qt::Key_Enter
                           && (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier));
    if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) {
        logState("is cancelled by Escape");
    } else if (enter && okButton) {
        logState(!okButton->isDefault()  ? "takes Return, but its OK button is not the default"
                 : okButton->isEnabled() ? "takes Return for its OK button"
                                         : "takes Return while its OK button is disabled");
    } else if (passwordEdit && !passwordEdit->hasFocus() && !event->text().isEmpty()
               && !missedKeyLogged) {
        // Once until the field has the focus again: a line a key would tell the entry's length.
        missedKeyLogged = true;
        logState("got typed keys outside its field");
    }
    // Comes after the logging because QDialog acts here: Escape rejects the dialog, and Return
    // clicks the default button if it is enabled.
    QDialog::keyPressEvent(event);
}

void PinDialog::closeEvent(QCloseEvent *event)
{
    // QDialog turns the closing of a visible dialog into reject(), so this ends in the same way as
    // Cancel.
    logState("is closed");
    QDialog::closeEvent(event);
}

void PinDialog::onOkButtonClick()
{
    if (!passwordEdit) {
        return;
    }
    logState(passwordEdit->text().isEmpty() ? "checks an empty entry" : "checks an entry");
    okButton->setEnabled(false);
    ProgressWrapper *progress = ProgressWrapper::create(contentFrame, toUnicode("Проверка..."));
    progress->show();
    // Paints at once: show() only schedules the painting, and the pause below keeps the event loop
    // from getting to it.
    progress->repaint();
    QThread::msleep(checkPauseMs);

    try {
        bool refused = false;
        {
            // Lives in this inner block only, so this copy is gone before the field is wiped and
            // the outcome is logged.
            const Secret typed(passwordEdit->text().toUtf8());
            authHandle->login(typed.value());
            refused = authHandle->status() != 0;
            // Stored only after the handle has accepted it. An accepted entry with the box
            // unticked removes what an earlier prompt may have stored, and a refused one leaves
            // the cache as it is.
            if (!refused && rememberBox->isChecked()) {
                rememberSecret(*authHandle, typed.view());
            } else if (!refused) {
                forgetSecret(*authHandle);
            }
        }
        passwordEdit->wipe();
        // The outcome is told once nothing holds the entry any more.
        if (refused) {
            logState("refused the entry");
            // Only used-up attempts end the dialog here. A handle that is locked but not exhausted
            // keeps it open, with the field and OK disabled by updateLayout() and Cancel left to
            // press.
            if (authHandle->attemptsExhausted()) {
                logState("ends: no attempts are left");
                reject();
                return;
            }
            progress->hide();
            // The next entry goes into the field, whichever widget held the focus: OK, once
            // disabled for the check, hands it on to Cancel, and the next Return would cancel.
            passwordEdit->setFocus(Qt::OtherFocusReason);
            updateLayout();
            return;
        }
        logState("accepted the entry");
    } catch (...) {
        // A failing back end ends the dialog; whoever runs it passes the failure on.
        logState("ends: the check failed");
        // Has to be set before reject(): the finished handler in runDialog() runs inside that call
        // and makes a rejection error of its own unless the dialog already has one. Keeping the
        // exception here also stops it from passing through Qt's signal code, which does not
        // support that.
        failure = std::current_exception();
        passwordEdit->wipe();
        reject();
        return;
    }
    accept();
}

} // namespace orvalen::plugin::ui
