#pragma once

#include <QDialog>
#include <QSize>

#include <array>
#include <exception>
#include <memory>

class QCheckBox;
class QCloseEvent;
class QEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QPushButton;
class QToolButton;

namespace orvalen::plugin::ui {

class AuthHandle;
class SecretLineEdit;

/// Asks the user for the secret of one secured object and tries each entry at once through
/// its handle. Construction first tries the secret remembered for the object; when the handle
/// accepts it, the dialog is left empty and must not be shown (`handle->status()` is 0).
///
/// Ends with `accept()` when a secret was accepted (remembered or forgotten as the remember
/// box says) and with `reject()` on Cancel, Escape, closing, used-up attempts or a failure of
/// the handle, which `error()` then holds. GUI thread only.
///
/// The host's log follows the prompt by its window: when its field is ready for input, each
/// entry checked (empty or not, never the entry itself), refused or accepted, and what ended
/// it otherwise; which of its other widgets takes the focus, what a Return that reaches the
/// dialog does, and when typed keys miss the field.
class PinDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit PinDialog(const std::shared_ptr<AuthHandle> &handle);
    ~PinDialog() override;

    PinDialog(const PinDialog &) = delete;
    PinDialog &operator=(const PinDialog &) = delete;

    /// 500 by 315 in the portal edition, 515 by 225 in the own edition.
    QSize sizeHint() const override;

    /// The handle's failure that ended the dialog; empty otherwise.
    std::exception_ptr error() const { return failure; }

public slots:
    /// Shows the handle's current state: the error line, the locked state.
    void updateLayout();
    /// Checks the entered secret.
    void onOkButtonClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void build();
    /// The widgets whose focus the log follows: the field, the remember box, OK, Cancel.
    std::array<QWidget *, 4> watchedWidgets() const;
    /// One line of the host's log about this prompt, named by its window.
    void logState(const char *what) const;

    std::shared_ptr<AuthHandle> authHandle;
    QLabel *promptLabel = nullptr;
    QLabel *errorLabel = nullptr;
    SecretLineEdit *passwordEdit = nullptr;
    QCheckBox *rememberBox = nullptr;
    QPushButton *okButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QToolButton *clearButton = nullptr;
    QFrame *contentFrame = nullptr;
    std::exception_ptr failure;
    // Whether typed keys that missed the field were logged since it last had the focus.
    bool missedKeyLogged = false;
};

} // namespace orvalen::plugin::ui
