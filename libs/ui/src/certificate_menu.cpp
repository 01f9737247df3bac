#include "ui/certificate_menu.h"

#include "ui/progress_wrapper.h"
#include "ui/text_helpers.h"

#include <QActionEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <boost/log/trivial.hpp>

#include <algorithm>

namespace orvalen::plugin::ui {

namespace {

constexpr int menuWidth = 400;
// The wheel and the scroll bar's arrows move the list by this many pixels, so that every
// line of a card can be brought into view.
constexpr int scrollStep = 12;

QWidget *styled(QWidget *widget, const QString &name)
{
    widget->setProperty("qss", name);
    return widget;
}

QFrame *line()
{
    auto *frame = new QFrame;
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Plain);
    styled(frame, QStringLiteral("menuLineFrame"));
    return frame;
}

QLabel *cardLabel(QListWidget *list, int row)
{
    return qobject_cast<QLabel *>(list->itemWidget(list->item(row)));
}

} // namespace

CertificateMenu::CertificateMenu(QWidget *parent)
    : QMenu(parent)
{}

CertificateMenu::~CertificateMenu() = default;

void CertificateMenu::build(QLayout *footer)
{
    setContentsMargins(0, 0, 0, 0);
    menuStack = new QStackedWidget;
    styled(menuStack, QStringLiteral("menuStackedWidget"));
    menuStack->setFixedWidth(menuWidth);
    menuStack->addWidget(ProgressWrapper::create(nullptr, QString()));

    auto *menuFrame = new QFrame;
    styled(menuFrame, QStringLiteral("menuFrame"));
    auto *frameLayout = new QVBoxLayout(menuFrame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    menuPages = new QStackedWidget;
    auto *empty = new QLabel(QObject::tr("<html>No certificates found.<br/>Connect the token to "
                                         "your computer and refresh the list.</html>"));
    styled(empty, QStringLiteral("h5Label"));
    empty->setAlignment(Qt::AlignCenter);
    menuPages->addWidget(empty);

    auto *listPage = new QWidget;
    auto *listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    searchField = new QLineEdit;
    styled(searchField, QStringLiteral("findEdit"));
    searchField->setObjectName(QStringLiteral("certificateSearch"));
    searchField->setPlaceholderText(QObject::tr("Certificate search"));
    searchField->setContentsMargins(8, 8, 8, 8);
    searchField->setFixedHeight(54);
    searchField->setContextMenuPolicy(Qt::NoContextMenu);
    searchField->installEventFilter(this);
    auto *searchTimer = new QTimer(searchField);
    searchTimer->setSingleShot(true);
    listLayout->addWidget(searchField);
    listLayout->addWidget(line());
    certificateList = new QListWidget;
    styled(certificateList, QStringLiteral("menuListWidget"));
    certificateList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    certificateList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    certificateList->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    certificateList->setSelectionMode(QAbstractItemView::MultiSelection);
    certificateList->setFrameShape(QFrame::NoFrame);
    // The keys reach the list from the search field, which keeps the focus.
    certificateList->setFocusPolicy(Qt::NoFocus);
    certificateList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    certificateList->verticalScrollBar()->setSingleStep(scrollStep);
    certificateList->setFixedHeight(0);
    certificateList->viewport()->installEventFilter(this);
    listLayout->addWidget(certificateList);
    menuPages->addWidget(listPage);

    // Page 2: why the last load failed; the footer's "Update list" stays reachable.
    loadErrorLabel = new QLabel;
    styled(loadErrorLabel, QStringLiteral("h5Label"));
    loadErrorLabel->setObjectName(QStringLiteral("loadErrorLabel"));
    loadErrorLabel->setTextFormat(Qt::PlainText);
    loadErrorLabel->setWordWrap(true);
    loadErrorLabel->setAlignment(Qt::AlignCenter);
    menuPages->addWidget(loadErrorLabel);

    frameLayout->addWidget(menuPages);
    frameLayout->addWidget(line());
    frameLayout->addLayout(footer);
    menuStack->addWidget(menuFrame);

    auto *action = new QWidgetAction(this);
    action->setDefaultWidget(menuStack);
    addAction(action);

    connect(searchField, &QLineEdit::textEdited, searchTimer, [searchTimer] {
        searchTimer->start(400);
    });
    connect(searchTimer, &QTimer::timeout, this, [this] { markMatches(searchField->text()); });
    connect(this, &QMenu::aboutToHide, searchField, &QLineEdit::clear);
    connect(certificateList, &QListWidget::currentRowChanged, this, [this](int row) {
        markCurrent(row);
    });
}

void CertificateMenu::showLoading()
{
    certificateList->clear();
    menuStack->setCurrentIndex(0);
}

void CertificateMenu::showEntries(const std::vector<CertificateData> &entries)
{
    menuPages->setCurrentIndex(entries.empty() ? 0 : 1);
    {
        const QSignalBlocker blocker(certificateList);
        certificateList->clear();
        for (const CertificateData &entry : entries) {
            auto *item = new QListWidgetItem;
            const std::string tooltip = entry.tooltipText();
            if (!tooltip.empty()) {
                item->setToolTip(plainToolTip(QString::fromStdString(tooltip)));
            }
            item->setData(Qt::UserRole, QString::fromStdString(entry.searchText));
            certificateList->addItem(item);
            auto *label = new QLabel(QString::fromStdString(entry.card));
            styled(label, QStringLiteral("certificateLabel"));
            label->setTextFormat(Qt::RichText);
            label->setWordWrap(true);
            // A click lands on the card, which lies over the list: the card passes it on.
            label->installEventFilter(this);
            certificateList->setItemWidget(item, label);
        }
    }
    markCurrent(-1);
    menuStack->setCurrentIndex(1);
    fitRows(listRoom);
    if (isVisible()) {
        searchField->setFocus(Qt::PopupFocusReason);
    }
}

void CertificateMenu::showLoadError(const QString &text)
{
    loadErrorLabel->setText(text);
    menuPages->setCurrentIndex(2);
    menuStack->setCurrentIndex(1);
}

void CertificateMenu::markMatches(const QString &filter)
{
    certificateList->clearSelection();
    if (filter.isEmpty() || certificateList->count() == 0) {
        return;
    }
    QAbstractItemModel *model = certificateList->model();
    const QModelIndexList hits =
        model->match(model->index(0, 0), Qt::UserRole, filter, -1, Qt::MatchContains);
    for (const QModelIndex &hit : hits) {
        certificateList->selectionModel()->select(
            hit, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    if (!hits.isEmpty()) {
        certificateList->scrollTo(hits.first());
    }
    logState("marks " + std::to_string(hits.size()) + " of "
             + std::to_string(certificateList->count()) + " certificates"
             + (hits.isEmpty() ? std::string()
                               : ", the first in row " + std::to_string(hits.first().row())));
}

void CertificateMenu::logState(const std::string &what) const
{
    // Said by window, for whoever follows the menu from outside (the tests that play a
    // person); rows and counts only, never a certificate's texts.
    BOOST_LOG_TRIVIAL(info) << "ui: the certificate menu in window " << internalWinId() << " "
                            << what;
}

void CertificateMenu::popUpAt(const QPoint &position)
{
    pressedRow = -1;
    certificateList->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
    QScreen *screen = QGuiApplication::screenAt(position);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int beside = heightBesideList();
    // The room below the button; with too little of it, half the screen, and the menu opens
    // higher up so as to stay on the screen.
    const int most = std::max(0, area.height() - beside);
    const int below = area.bottom() + 1 - position.y() - beside;
    listRoom = std::min(most, std::max(below, most / 2));
    fitRows(listRoom);
    exec(position);
}

bool CertificateMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (certificateList && watched == certificateList->viewport() && event->type() == QEvent::Resize
        && certificateList->isVisible() && certificateList->viewport()->width() != rowWidth) {
        fitRows(listRoom);
    }
    if (isOnList(watched) && takesClick(*event)) {
        return true;
    }
    if (watched == searchField && event->type() == QEvent::FocusIn) {
        logState("is ready for input");
    }
    if (watched == searchField && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Down:
            moveCurrent(1);
            return true;
        case Qt::Key_Up:
            moveCurrent(-1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Without a current row, Return does nothing: the menu stays open.
            if (certificateList->currentRow() >= 0) {
                emit chosen(certificateList->currentRow());
            }
            return true;
        default:
            break;
        }
    }
    return QMenu::eventFilter(watched, event);
}

bool CertificateMenu::isOnList(QObject *watched) const
{
    if (!certificateList) {
        return false;
    }
    QWidget *viewport = certificateList->viewport();
    auto *widget = qobject_cast<QWidget *>(watched);
    return widget && (widget == viewport || widget->parentWidget() == viewport);
}

bool CertificateMenu::takesClick(const QEvent &event)
{
    const QEvent::Type type = event.type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick
        && type != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto &mouse = static_cast<const QMouseEvent &>(event);
    if (mouse.button() != Qt::LeftButton) {
        return false;
    }
    // The row under the pointer, whichever widget of the list the event went to: after a
    // press, the release goes to the widget pressed, wherever the pointer is then.
    const QPoint at = certificateList->viewport()->mapFromGlobal(mouse.globalPos());
    const int row =
        certificateList->viewport()->rect().contains(at) ? certificateList->indexAt(at).row() : -1;
    if (type != QEvent::MouseButtonRelease) {
        pressedRow = row;
        return true;
    }
    // A press and a release on the same card choose it, as a click on a menu entry does; a
    // press dragged onto another card chooses nothing.
    const int pressed = pressedRow;
    pressedRow = -1;
    if (row >= 0 && row == pressed) {
        logState("was clicked on row " + std::to_string(row));
        emit chosen(row);
    } else {
        logState("was released on row " + std::to_string(row) + " after a press on row "
                 + std::to_string(pressed) + ", nothing chosen");
    }
    return true;
}

void CertificateMenu::showEvent(QShowEvent *event)
{
    QMenu::showEvent(event);
    // Keys typed as soon as the menu is open go to the search.
    searchField->setFocus(Qt::PopupFocusReason);
}

void CertificateMenu::moveCurrent(int step)
{
    const int count = certificateList->count();
    if (count == 0 || menuStack->currentIndex() != 1 || menuPages->currentIndex() != 1) {
        return;
    }
    const int current = certificateList->currentRow();
    const int row = current < 0 ? (step > 0 ? 0 : count - 1) : qBound(0, current + step, count - 1);
    // The current row moves without touching the marks of the search.
    certificateList->setCurrentRow(row, QItemSelectionModel::NoUpdate);
    certificateList->scrollToItem(certificateList->item(row));
    logState("has row " + std::to_string(row) + " current");
}

void CertificateMenu::markCurrent(int row)
{
    for (int i = 0; i < certificateList->count(); ++i) {
        QLabel *label = cardLabel(certificateList, i);
        if (!label || label->property("current").toBool() == (i == row)) {
            continue;
        }
        label->setProperty("current", i == row);
        label->style()->unpolish(label);
        label->style()->polish(label);
        label->update();
    }
}

void CertificateMenu::fitRows(int room)
{
    // The rows are as wide as the list less its scroll bar, so a card keeps its lines
    // whether the bar shows or not.
    certificateList->ensurePolished();
    certificateList->verticalScrollBar()->ensurePolished();
    QStyle *style = certificateList->style();
    int bar = std::max(style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, certificateList),
                       certificateList->verticalScrollBar()->sizeHint().width());
    if (style->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, certificateList)) {
        bar += style->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, certificateList);
    }
    // Once laid out, the viewport says how wide the rows are; before, the width is the list's
    // less its scroll bar, and the rows are measured again when the viewport takes its width.
    const int width = certificateList->isVisible()
                          ? certificateList->viewport()->width()
                          : menuWidth - 2 * certificateList->frameWidth() - bar;
    rowWidth = width;
    int rows = 0;
    for (int i = 0; i < certificateList->count(); ++i) {
        QLabel *label = cardLabel(certificateList, i);
        if (!label) {
            continue;
        }
        label->ensurePolished();
        int height = label->heightForWidth(width);
        if (height <= 0) {
            height = label->sizeHint().height();
        }
        certificateList->item(i)->setSizeHint(QSize(width, height));
        rows += height;
    }
    rows += 2 * certificateList->frameWidth();
    certificateList->setFixedHeight(std::max(0, std::min(rows, room)));
    remeasure();
}

void CertificateMenu::remeasure()
{
    // As when its action changes: the menu measures its widget again and, when open, takes
    // the new size.
    const auto all = actions();
    if (!all.isEmpty()) {
        QActionEvent changed(QEvent::ActionChanged, all.first());
        QCoreApplication::sendEvent(this, &changed);
    }
    // An open menu that grew stays on its screen.
    if (isVisible() && screen()) {
        const QRect area = screen()->availableGeometry();
        const QRect now = geometry();
        move(qBound(area.left(), now.left(), std::max(area.left(), area.right() + 1 - now.width())),
             qBound(area.top(), now.top(), std::max(area.top(), area.bottom() + 1 - now.height())));
    }
}

int CertificateMenu::heightBesideList()
{
    remeasure();
    return std::max(0, sizeHint().height() - certificateList->maximumHeight());
}

} // namespace orvalen::plugin::ui
