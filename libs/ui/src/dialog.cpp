#include "ui/dialog.h"

#include "ui/fonts.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include <boost/log/trivial.hpp>

#include <algorithm>

namespace orvalen::plugin::ui {

namespace {

// The frame allowance when no visible window reports a frame (or reports an odd one).
constexpr int defaultFrameWidth = 10;
constexpr int defaultFrameHeight = 40;

// How long a shown window may wait for its first expose before it is shown again, and the most
// that wait grows to.
constexpr int firstMapPatienceMs = 3000;
constexpr int longestMapPatienceMs = 48000;

} // namespace

Dialog::Dialog(QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , mapPatience(firstMapPatienceMs)
{
    // Before the derived dialog makes its widgets.
    ensureFonts();
    mapCheck.setSingleShot(true);
    // The check runs once more of the event loop has passed, so that an expose that came
    // with the timeout is taken first.
    connect(&mapCheck, &QTimer::timeout, this, [this] {
        QTimer::singleShot(0, this, [this] { checkMapped(); });
    });
}

Dialog::~Dialog() = default;

int Dialog::exec()
{
    ended = false;
    show();
    // A code passed to `done` before the loop runs would be lost by QEventLoop::exec, which
    // resets its exit state on entry; a dialog that has already ended answers at once.
    if (ended) {
        return result;
    }
    loop.exec(QEventLoop::DialogExec);
    // A loop that ended without the dialog ending was ended by the application quitting:
    // that is no answer of the user's.
    return ended ? result : quitCode;
}

void Dialog::accept()
{
    done(1);
}

void Dialog::reject()
{
    done(0);
}

void Dialog::done(int code)
{
    hide();
    ended = true;
    loop.exit(code);
    result = code;
    emit finished(code);
    if (code == 1) {
        emit accepted();
    } else if (code == 0) {
        emit rejected();
    }
}

void Dialog::abandon()
{
    hide();
    loop.exit(quitCode);
}

void Dialog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        startMapCheck();
    }
    if (event->spontaneous() || testAttribute(Qt::WA_Moved)) {
        return;
    }
    frameChecked = false;
    const Qt::WindowStates state = windowState();
    adjustPosition(parentWidget());
    setAttribute(Qt::WA_Moved, false);
    if (state != windowState()) {
        setWindowState(state);
    }
}

void Dialog::startMapCheck()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !windowHandle()) {
        return;
    }
    if (watchedWindow != windowHandle()) {
        watchedWindow = windowHandle();
        watchedWindow->installEventFilter(this);
    }
    exposedSinceShow = watchedWindow->isExposed();
    mapCheck.start(mapPatience);
}

bool Dialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == watchedWindow && event->type() == QEvent::Expose && watchedWindow->isExposed()) {
        exposedSinceShow = true;
    }
    return QWidget::eventFilter(watched, event);
}

void Dialog::checkMapped()
{
    const bool exposed = exposedSinceShow || (windowHandle() && windowHandle()->isExposed());
    if (!isVisible() || exposed || (windowState() & Qt::WindowMinimized)) {
        mapPatience = firstMapPatienceMs;
        return;
    }
    BOOST_LOG_TRIVIAL(warning) << "ui: the window " << internalWinId()
                               << " of a dialog was not on the display " << mapPatience
                               << " ms after it was shown; showing it again";
    mapPatience = std::min(mapPatience * 2, longestMapPatienceMs);
    hide();
    show();
}

void Dialog::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    keepFrameInside();
}

void Dialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    keepFrameInside();
}

void Dialog::keepFrameInside()
{
    // Once the window manager has framed the shown window, the frame as it really is must lie
    // on the screen too; checked once, so that a person may move the window where they like.
    const QRect frame = frameGeometry();
    if (frameChecked || !isVisible() || frame == geometry() || !screen()) {
        return;
    }
    frameChecked = true;
    const QRect area = screen()->availableGeometry();
    if (area.contains(frame)) {
        return;
    }
    const QRect client = geometry();
    const QMargins margins(client.left() - frame.left(),
                           client.top() - frame.top(),
                           frame.right() - client.right(),
                           frame.bottom() - client.bottom());
    fitInto(area, margins);
    const QSize outer = size().grownBy(margins);
    const QPoint topLeft(qBound(area.left(), frame.left(), area.right() + 1 - outer.width()),
                         qBound(area.top(), frame.top(), area.bottom() + 1 - outer.height()));
    move(topLeft);
}

void Dialog::fitInto(const QRect &area, const QMargins &frame)
{
    const QSize room(qMax(1, area.width() - frame.left() - frame.right()),
                     qMax(1, area.height() - frame.top() - frame.bottom()));
    if (width() <= room.width() && height() <= room.height()) {
        return;
    }
    // A dialog of a fixed size gets a smaller fixed size; what it holds scrolls inside.
    const QSize fitted = size().boundedTo(room);
    setMinimumSize(minimumSize().boundedTo(fitted));
    setMaximumSize(maximumSize().boundedTo(room));
    resize(fitted);
}

void Dialog::adjustPosition(QWidget *parent)
{
    QWidget *parentWindow = parent ? parent->window() : nullptr;
    QScreen *screen = nullptr;
    if (parentWindow) {
        screen = parentWindow->screen();
    } else if (QGuiApplication::screens().size() > 1) {
        screen = QGuiApplication::screenAt(QCursor::pos());
    }
    if (!screen) {
        screen = this->screen();
    }
    const QRect area = screen ? screen->availableGeometry() : QRect();

    int frameWidth = 0;
    int frameHeight = 0;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (int i = 0; i < windows.size() && (frameWidth == 0 || frameHeight == 0); ++i) {
        const QWidget *window = windows.at(i);
        if (window->isVisible()) {
            frameWidth = qMax(frameWidth, window->geometry().x() - window->x());
            frameHeight = qMax(frameHeight, window->geometry().y() - window->y());
        }
    }
    if (frameWidth == 0 || frameHeight == 0 || frameWidth >= defaultFrameWidth
        || frameHeight >= defaultFrameHeight) {
        frameWidth = defaultFrameWidth;
        frameHeight = defaultFrameHeight;
    }
    // The frame's bottom edge is taken as wide as its sides.
    fitInto(area, QMargins(frameWidth, frameHeight, frameWidth, frameWidth));

    QPoint centre;
    if (parentWindow) {
        const QPoint topLeft = parentWindow->mapToGlobal(QPoint(0, 0));
        centre = QPoint(topLeft.x() + parentWindow->width() / 2,
                        topLeft.y() + parentWindow->height() / 2);
    } else {
        centre = QPoint(area.x() + area.width() / 2, area.y() + area.height() / 2);
    }

    QPoint position(centre.x() - width() / 2 - frameWidth, centre.y() - height() / 2 - frameHeight);
    const int areaRight = area.x() + area.width();
    const int areaBottom = area.y() + area.height();
    if (position.x() + width() + frameWidth > areaRight) {
        position.setX(areaRight - width() - frameWidth);
    }
    if (position.x() < area.left()) {
        position.setX(area.left());
    }
    // Below the window, the frame's bottom edge (taken as wide as its sides).
    if (position.y() + height() + frameHeight + frameWidth > areaBottom) {
        position.setY(areaBottom - height() - frameHeight - frameWidth);
    }
    if (position.y() < area.top()) {
        position.setY(area.top());
    }
    // Until a window is first framed, X11 takes its position as that of its client area, and
    // the window manager puts the frame around it, above and left of it: the client goes in
    // by the frame allowance, so that the frame starts inside the screen.
    if (frameGeometry() == geometry() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        position += QPoint(frameWidth, frameHeight);
    }
    move(position);
}

} // namespace orvalen::plugin::ui
