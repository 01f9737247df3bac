#pragma once

#include "ui/certificate_data.h"

#include <QMenu>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QLayout;
class QLineEdit;
class QListWidget;
class QRect;
class QStackedWidget;

namespace orvalen::plugin::ui {

/// The signing dialog's certificate menu: a pop-up with a search field above the list of
/// certificate cards and the edition's footer below. Every card is shown whole: the list is
/// as high as its cards, up to the room the screen leaves below the place the menu opens at,
/// and scrolls by pixel beyond that. The search field holds the keyboard focus while the menu
/// is open; from it Down and Up move the current row, Return chooses it as a click does, and
/// Escape closes the menu, leaving the earlier choice as it was. A press and a release of the
/// left button on one card (its text, picture or margin) choose it. GUI thread only.
class CertificateMenu final : public QMenu
{
    Q_OBJECT

public:
    explicit CertificateMenu(QWidget *parent = nullptr);
    ~CertificateMenu() override;

    /// Builds the menu's pages around `footer`, the edition's bottom row, which the menu
    /// takes over. Called once, before anything else.
    void build(QLayout *footer);

    /// The progress page, with an empty list behind it.
    void showLoading();
    /// The cards of `entries`, or the empty-list text when there are none.
    void showEntries(const std::vector<CertificateData> &entries);
    /// Why the last load failed, shown as plain text above the footer.
    void showLoadError(const QString &text);
    /// Marks the rows whose search text contains `filter` (any letter case) and scrolls the
    /// first into view; an empty filter only clears the marks.
    void markMatches(const QString &filter);
    /// Opens the menu with its top-left corner at `position` (global), no row current, and
    /// waits until it closes.
    void popUpAt(const QPoint &position);

    QListWidget *list() const { return certificateList; }

    QLineEdit *searchEdit() const { return searchField; }

signals:
    /// A row was chosen, by a click or by Return on the current row.
    void chosen(int row);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    /// Whether `watched` is the list's viewport or a card on it.
    bool isOnList(QObject *watched) const;
    /// Takes a left-button press or release on the list: a release on the card pressed
    /// chooses it. False for any other event, which goes on.
    bool takesClick(const QEvent &event);
    void moveCurrent(int step);
    void markCurrent(int row);
    /// Gives each row its card's height at the list's width, then the list the height of its
    /// rows within `room`, the height the screen leaves for it.
    void fitRows(int room);
    int heightBesideList();
    void remeasure();
    void logState(const std::string &what) const;

    QStackedWidget *menuStack = nullptr;
    QStackedWidget *menuPages = nullptr;
    QLineEdit *searchField = nullptr;
    QListWidget *certificateList = nullptr;
    QLabel *loadErrorLabel = nullptr;
    /// The height the list may take, from the last opening.
    int listRoom = QWIDGETSIZE_MAX;
    /// The width the rows were last measured at.
    int rowWidth = 0;
    /// The row of the card under the last left-button press, -1 when none.
    int pressedRow = -1;
};

} // namespace orvalen::plugin::ui
