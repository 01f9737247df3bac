/*
 * Checks how a dialog ends, runs its own event loop and picks its place on the screen, then the
 * progress picture laid over a widget and two text helpers. The dialog tests go through
 * execAndEnd, which queues the ending before exec starts, so the checks made inside the callback
 * see a dialog that is on display. Code that depends on the edition writes the configuration
 * first, because the registry is built once per process. For the same reason the other edition,
 * like the changed time zone, is tested in a child process.
 */
#include "ui/dialog.h"

#include "dialog_testing.h"
#include "testing/child_process.h"
#include "ui/gui_registry.h"
#include "ui/progress_wrapper.h"
#include "ui/text_helpers.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMovie>
#include <QScreen>
#include <QTimer>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;

namespace {

// Ends `dialog` with `end` as soon as its loop runs, and returns what exec gave.
int execAndEnd(Dialog &dialog, const std::function<void(Dialog &)> &end)
{
    // The zero timer cannot fire before events are processed, so end runs inside exec and not
    // ahead of it. The lambda holds its own copy of end, and with the dialog as context object the
    // call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, &dialog, [&dialog, end] { end(dialog); });
    return dialog.exec();
}

QRect availableArea()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

} // namespace

// Runs each way of ending on a fresh dialog, so the hidden state and the result 0 checked at the
// start are not left over from the row before. Codes 1 and 0 also announce accepted or rejected,
// while other codes such as 2 and -1 announce finished alone.
TEST(Dialog, EndingsTable)
{
    struct Case
    {
        const char *name;
        std::function<void(Dialog &)> end;
        int code;
        std::vector<std::string> emitted;
    };

    const Case cases[] = {
        {"accept", [](Dialog &d) { d.accept(); }, 1, {"finished 1", "accepted"}},
        {"reject", [](Dialog &d) { d.reject(); }, 0, {"finished 0", "rejected"}},
        {"done 1", [](Dialog &d) { d.done(1); }, 1, {"finished 1", "accepted"}},
        {"done 0", [](Dialog &d) { d.done(0); }, 0, {"finished 0", "rejected"}},
        {"done 2", [](Dialog &d) { d.done(2); }, 2, {"finished 2"}},
        {"done -1", [](Dialog &d) { d.done(-1); }, -1, {"finished -1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog;
        EXPECT_TRUE(dialog.isHidden());
        EXPECT_EQ(dialog.resultCode(), 0);
        // Compared as a whole with the expected list, so a wrong order, a signal sent twice or an
        // extra one fails the row.
        std::vector<std::string> seen;
        QObject::connect(&dialog, &Dialog::finished, [&](int code) {
            seen.push_back("finished " + std::to_string(code));
            // the result is set before anyone is told
            EXPECT_EQ(dialog.resultCode(), code);
            // The window must already be hidden when finished is emitted, so a slot may open
            // something else without the old dialog still showing.
            EXPECT_TRUE(dialog.isHidden());
        });
        QObject::connect(&dialog, &Dialog::accepted, [&] { seen.push_back("accepted"); });
        QObject::connect(&dialog, &Dialog::rejected, [&] { seen.push_back("rejected"); });
        bool shownWhileRunning = false;
        const int code = execAndEnd(dialog, [&](Dialog &d) {
            // Read before c.end closes the dialog; once exec has returned it is hidden again and
            // this could no longer be observed.
            shownWhileRunning = d.isVisible();
            c.end(d);
        });
        EXPECT_TRUE(shownWhileRunning);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(dialog.resultCode(), c.code);
        EXPECT_EQ(seen, c.emitted);
        EXPECT_TRUE(dialog.isHidden());
    }
}

// One dialog is run twice: the second exec must wait for its own ending and return 7, not the 1
// kept from the first run.
TEST(Dialog, RunsAgainAfterEnding)
{
    Dialog dialog;
    EXPECT_EQ(execAndEnd(dialog, [](Dialog &d) { d.accept(); }), 1);
    EXPECT_EQ(execAndEnd(dialog, [](Dialog &d) { d.done(7); }), 7);
    EXPECT_EQ(dialog.resultCode(), 7);
}

// The only way out of exec here is the third timeout, so the test passes only if timers are served
// inside the dialog's loop. The timer is still active afterwards, but no events are processed
// between exec and the last check, so ticks stays at 3.
TEST(Dialog, EventsAndTimersKeepRunningInsideItsLoop)
{
    Dialog dialog;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 3) {
            dialog.accept();
        }
    });
    timer.start(1);
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_EQ(ticks, 3);
}

// Without a parent the dialog is centred in the available area, then shifted left and up by the
// frame allowance. In an area of 1000 by 800 at (0, 0) the middle is (500, 400), so a frameless
// 200 by 100 dialog goes to (500 - 100 - 10, 400 - 50 - 40) = (390, 310).
TEST(Dialog, PlacementTable)
{
    const QRect area = availableArea();
    const QPoint middle(area.x() + area.width() / 2, area.y() + area.height() / 2);

    struct Case
    {
        const char *name;
        Qt::WindowFlags flags;
        QSize size;
        // Since (-1, -1) stands for no position, a row cannot ask for that very point.
        QPoint explicitPosition; // (-1, -1): none
        // where it goes, given the frame allowance
        std::function<QPoint(const QSize &frame)> expected;
    };

    const Case cases[] = {
        // a frameless window reports no frame, and nothing else is visible: 10 by 40
        {"centred in the available area, no frame anywhere",
         Qt::FramelessWindowHint,
         QSize(200, 100),
         QPoint(-1, -1),
         [&](const QSize &) { return middle - QPoint(100 + 10, 50 + 40); }},
        {"centred, with the frame the dialog itself reports",
         Qt::WindowFlags(),
         QSize(200, 100),
         QPoint(-1, -1),
         [&](const QSize &frame) {
             // The frame is known only once the window is shown, which is why expected is a
             // function called after the run and not a fixed point.
             return middle - QPoint(100 + frame.width(), 50 + frame.height());
         }},
        {"larger than the area: its top-left corner",
         Qt::FramelessWindowHint,
         QSize(area.width() + 100, area.height() + 100),
         QPoint(-1, -1),
         [&](const QSize &) { return area.topLeft(); }},
        {"wider only: left edge, centred height",
         Qt::FramelessWindowHint,
         QSize(area.width() + 100, 100),
         QPoint(-1, -1),
         [&](const QSize &) { return QPoint(area.x(), middle.y() - 50 - 40); }},
        {"fits, but not with the frame allowance above it: the top edge",
         Qt::FramelessWindowHint,
         QSize(100, area.height() - 20),
         QPoint(-1, -1),
         [&](const QSize &) { return QPoint(middle.x() - 50 - 10, area.y()); }},
        {"explicit position kept",
         Qt::FramelessWindowHint,
         QSize(200, 100),
         QPoint(33, 44),
         [](const QSize &) { return QPoint(33, 44); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(nullptr, c.flags);
        dialog.resize(c.size);
        // The move has to come before exec, since the row checks that showing the dialog does not
        // centre it over a position already chosen.
        if (c.explicitPosition != QPoint(-1, -1)) {
            dialog.move(c.explicitPosition);
        }
        QPoint shownAt;
        QSize frame;
        execAndEnd(dialog, [&](Dialog &d) {
            shownAt = d.pos();
            // pos() includes the window frame and geometry() does not, so the difference is the
            // width of the left border and the height of the top one.
            frame = QSize(d.geometry().x() - d.x(), d.geometry().y() - d.y());
            d.accept();
        });
        if (!(c.flags & Qt::FramelessWindowHint)) {
            // a frame is only taken as reported when it is a plausible one
            ASSERT_GT(frame.width(), 0);
            ASSERT_LT(frame.width(), 10);
            ASSERT_GT(frame.height(), 0);
            ASSERT_LT(frame.height(), 40);
        }
        // The row 20 pixels lower than the area shows the limit at work: centring leaves 10 pixels
        // above the dialog, the allowance of 40 would lift it 30 pixels past the top edge, and so
        // area.y() is expected.
        EXPECT_EQ(shownAt, c.expected(frame));
    }
}

// With a parent, the middle of the parent's client area replaces that of the screen. For a parent
// left at (100, 120) without a frame, the centre is (300, 270) and the 100 by 50 dialog goes to
// (300 - 50 - 10, 270 - 25 - 40) = (240, 205).
TEST(Dialog, CentredOnItsParentWindow)
{
    QWidget parent;
    parent.setGeometry(100, 120, 400, 300);
    parent.show();
    // Declared after the parent so that it is destroyed first; the parent deletes the children it
    // still has, and this one lives on the stack.
    Dialog dialog(&parent, Qt::Window);
    dialog.resize(100, 50);
    QPoint shownAt;
    execAndEnd(dialog, [&](Dialog &d) {
        shownAt = d.pos();
        d.accept();
    });
    const QPoint centre = parent.mapToGlobal(QPoint(0, 0)) + QPoint(200, 150);
    // the frame allowance is the parent's frame, or 10 by 40 when it reports none
    const int frameWidth = parent.geometry().x() - parent.x();
    const int frameHeight = parent.geometry().y() - parent.y();
    // Both sides must be plausible or neither is used: a frame of 4 by 25 is taken as it is, while
    // 4 by 45 falls back to 10 by 40.
    const bool reported = frameWidth > 0 && frameHeight > 0 && frameWidth < 10 && frameHeight < 40;
    EXPECT_EQ(shownAt,
              centre - QPoint(50, 25)
                  - (reported ? QPoint(frameWidth, frameHeight) : QPoint(10, 40)));
}

// The kind of picture follows from the file extension, whatever its case: the paths under /nowhere
// name no real picture, yet they must still give a movie.
TEST(ProgressWrapper, PictureKindAndTextTable)
{
    fixtures::useOwnEdition();

    struct Case
    {
        const char *name;
        QString path;
        QString text;
        bool animated;
    };

    const Case cases[] = {
        {"gif, no text", ":/orvalen_plugin/loader.gif", QString(), true},
        {"gif in capitals, with text", "/nowhere/LOADER.GIF", toUnicode("Проверка..."), true},
        {"mng", "/nowhere/spinner.mng", QString(), true},
        {"png", ":/orvalen_plugin/ok.png", toUnicode("Готово"), false},
    };
    initResources();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        parent.resize(300, 200);
        ProgressWrapper::Params params;
        params.parent = &parent;
        params.text = c.text;
        params.path = c.path;
        params.width = 40;
        params.height = 30;
        // Owned by the parent, which deletes it at the end of each pass.
        auto *wrapper = new ProgressWrapper(params);
        EXPECT_EQ(wrapper->parent(), &parent);
        EXPECT_EQ(wrapper->geometry(), QRect(0, 0, 300, 200));
        EXPECT_EQ(wrapper->property("qss").toString(), "progressWrapper");

        QLabel *picture = nullptr;
        QLabel *text = nullptr;
        // The labels are told apart by style name alone, so a label with an unexpected style
        // counts as the picture and then fails the style check below.
        for (QLabel *label : wrapper->findChildren<QLabel *>()) {
            const QString style = label->property("qss").toString();
            if (style == "progressWrapperText") {
                text = label;
            } else {
                picture = label;
            }
        }
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->size(), QSize(40, 30));
        EXPECT_EQ(picture->property("qss").toString(),
                  c.animated ? "progressWrapperMovie" : "progressWrapperImage");
        EXPECT_EQ(wrapper->movie() != nullptr, c.animated);
        if (!c.animated) {
            EXPECT_FALSE(picture->pixmap(Qt::ReturnByValue).isNull());
        }
        // An empty text must leave the label out altogether, not create a blank one.
        EXPECT_EQ(text != nullptr, !c.text.isEmpty());
        if (text) {
            EXPECT_EQ(text->text(), c.text);
        }
    }
}

TEST(ProgressWrapper, CreateUsesTheEditionLoader)
{
    fixtures::useOwnEdition();
    initResources();
    QWidget parent;
    parent.resize(120, 80);
    ProgressWrapper *wrapper = ProgressWrapper::create(&parent, QString());
    ASSERT_NE(wrapper->movie(), nullptr);
    EXPECT_EQ(wrapper->movie()->fileName(), ":/orvalen_plugin/loader.gif");
    EXPECT_TRUE(wrapper->movie()->isValid());
    EXPECT_EQ(wrapper->movie()->state(), QMovie::Running);
    const auto labels = wrapper->findChildren<QLabel *>();
    // The text passed to create is empty, so the picture is the only label.
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front()->size(), QSize(28, 28));
    EXPECT_TRUE(labels.front()->hasScaledContents());
}

// Disabled in the normal run because it needs a process whose registry has not yet been built; the
// PortalEdition test below starts it by name.
TEST(PortalEditionAlone, DISABLED_ProgressWrapperPictureIsLargerAndCentred)
{
    // Must stay the first call: the edition is read when the registry is first used, and a later
    // write would change nothing in this process.
    fixtures::writeEdition("civora.plugin");
    initResources();
    QWidget parent;
    ProgressWrapper *wrapper = ProgressWrapper::create(&parent, toUnicode("Проверка..."));
    ASSERT_NE(wrapper->movie(), nullptr);
    EXPECT_EQ(wrapper->movie()->fileName(), ":/civora_plugin/loader.gif");
    const auto labels = wrapper->findChildren<QLabel *>();
    ASSERT_EQ(labels.size(), 2);
    // The order of the labels is not relied on; each is recognised by its style name.
    for (QLabel *label : labels) {
        if (label->property("qss").toString() == "progressWrapperMovie") {
            EXPECT_EQ(label->size(), QSize(40, 40));
            EXPECT_FALSE(label->hasScaledContents());
            EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        } else {
            EXPECT_EQ(label->text(), toUnicode("Проверка..."));
        }
    }
}

TEST(PortalEdition, ProgressWrapperPictureIsLargerAndCentred)
{
    // The name must match the disabled test exactly, since passesAlone uses it as the filter and
    // demands that one test passed.
    EXPECT_TRUE(fixtures::passesAlone(
        "PortalEditionAlone.DISABLED_ProgressWrapperPictureIsLargerAndCentred"));
}

TEST(TextHelpers, ToUnicodeDecodesUtf8)
{
    EXPECT_EQ(toUnicode("Проверка..."), QString::fromUtf8("Проверка..."));
    EXPECT_EQ(toUnicode("S/N • 1"), QString::fromUtf8("S/N • 1"));
    EXPECT_TRUE(toUnicode("").isEmpty());
    EXPECT_TRUE(toUnicode(nullptr).isEmpty());
}

TEST(TextHelpers, LocalDateTimeDropsTheFraction)
{
    using boost::posix_time::time_from_string;
    // The fraction .900 tells dropping from rounding, which would carry the time over to midnight
    // of 2 January.
    const QDateTime local = toLocalDateTime(time_from_string("2020-01-01 23:59:59.900"));
    EXPECT_EQ(local.timeSpec(), Qt::LocalTime);
    // the tests run with TZ=UTC
    EXPECT_EQ(local.toUTC(), QDateTime(QDate(2020, 1, 1), QTime(23, 59, 59, 0), Qt::UTC));
    EXPECT_EQ(local.time(), QTime(23, 59, 59, 0));
}

TEST(TextHelpers, LocalDateTimeIsInTheLocalZone)
{
    // TZ belongs to the whole process, so it is changed in a child and the other tests keep
    // theirs. Moscow is three hours ahead of UTC on this date: 23:59:59 on 1 January becomes
    // 02:59:59 on 2 January, so the date has to move as well as the hour.
    const auto result = orvalen::plugin::testing::runInChild([] {
        ::setenv("TZ", "Europe/Moscow", 1);
        ::tzset();
        const QDateTime local =
            toLocalDateTime(boost::posix_time::time_from_string("2020-01-01 23:59:59.900"));
        // Printed so that a failure shows the time actually computed, along with the exit code.
        std::cout << local.toString(Qt::ISODateWithMs).toStdString();
        return local.date() == QDate(2020, 1, 2) && local.time() == QTime(2, 59, 59, 0) ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, 0) << orvalen::plugin::testing::describe(result);
}
