#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QWindow;

namespace orvalen::plugin::ui {

/// A plain widget that behaves like a dialog: `exec()` shows it and runs its own event loop
/// until `accept`, `reject` or `done` ends it. It is placed on first show as Qt places its
/// own dialogs (centred on the parent's window or the screen, kept inside the screen); one
/// that would not fit into the screen's available area with its frame is made smaller.
///
/// On X11 a shown dialog whose window was not exposed a few seconds later is shown again: a
/// window manager that is starting or restarting can lose the map of a window, which would
/// leave the person before a dialog that is waiting but invisible.
///
/// GUI thread only. Ending the loop hides the dialog; its owner destroys it.
class Dialog : public QWidget
{
    Q_OBJECT

public:
    /// What `exec()` answers when the application quit while the dialog was open.
    static constexpr int quitCode = -1;

    explicit Dialog(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Dialog() override;

    Dialog(const Dialog &) = delete;
    Dialog &operator=(const Dialog &) = delete;

    /// The code with which the dialog last ended; 0 before the first end.
    int resultCode() const { return result; }

signals:
    void accepted();
    void finished(int result);
    void rejected();

public slots:
    /// Ends the dialog with 1: `finished(1)`, then `accepted()`.
    void accept();
    /// Ends the dialog with 0: `finished(0)`, then `rejected()`.
    void reject();
    /// Shows the dialog and waits in its own loop; returns the code it ended with, or
    /// `quitCode` when the application quit before the dialog ended.
    int exec();
    /// Ends the dialog with `code`: `finished(code)`, then `accepted()` for 1 or `rejected()`
    /// for 0, neither for other codes.
    void done(int code);
    /// Ends a running `exec` without an answer, as the application quitting does: the dialog
    /// hides and `exec` answers `quitCode`; no signal is emitted. For a host that is ending;
    /// a dialog with work of its own under way also stops that work.
    virtual void abandon();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void adjustPosition(QWidget *parent);
    /// Makes the window smaller when it does not fit into `area` with `frame` around it.
    void fitInto(const QRect &area, const QMargins &frame);
    void keepFrameInside();
    /// Starts the wait for the shown window's first expose (X11 only).
    void startMapCheck();
    /// Shows the window again when it is shown but was never exposed since.
    void checkMapped();

    QEventLoop loop;
    int result = 0;
    bool ended = false;
    /// Whether the frame of the shown window was checked against the screen.
    bool frameChecked = false;
    /// Whether the window was exposed since it was last shown.
    bool exposedSinceShow = false;
    /// The wait before a shown window that was not exposed is shown again; it doubles with
    /// each new show, so that a slow machine is not kept from exposing the window.
    int mapPatience;
    QTimer mapCheck;
    /// The window whose expose events the dialog watches.
    QPointer<QWindow> watchedWindow;
};

} // namespace orvalen::plugin::ui
