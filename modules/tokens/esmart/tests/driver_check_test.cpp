/*
 * Tests the driver check against fake seams, then against the real question box and the real test
 * for whether a question may be asked. The fake counts questions and installer runs, so a case can
 * prove what did not happen as well as the result. The marker file is the state that could leak
 * between cases, so it is removed around them. Tests with a box or two callers run the check on
 * worker threads, while the test body stays on its own thread.
 */
#include "driver_check.h"

#include "shared/path_registry.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace orvalen::plugin;
using module::DriverCheck;
using module::DriverSeams;
namespace fs = boost::filesystem;

namespace {

/// Seams whose answers the test sets, counting what the check asks.
struct FakeSystem
{
    // Atomic, as are the counters, because the two-thread test reaches the seams from both
    // workers.
    std::atomic<bool> registered{false};
    bool administrator = false;
    bool answer = false;
    bool installerRegisters = false;
    bool canAsk = true;
    std::atomic<int> questions{0};
    std::atomic<int> installs{0};
    bool lastElevate = false;

    // The lambdas hold `this`, so the fake must outlive every check built from its seams.
    DriverSeams seams()
    {
        DriverSeams seams;
        seams.registered = [this] { return registered.load(); };
        seams.administrator = [this] { return administrator; };
        seams.installer = [this](const std::string &, bool elevate) {
            ++installs;
            lastElevate = elevate;
            // One flag drives both the exit result and the registry change, so a failed installer
            // also leaves the driver unregistered.
            if (installerRegisters) {
                registered = true;
            }
            return installerRegisters;
        };
        seams.question = [this] {
            ++questions;
            // Keeps the question open long enough for a second thread to arrive while the first
            // still holds the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return answer;
        };
        seams.canAsk = [this] { return canAsk; };
        return seams;
    }
};

class DriverCheckTest : public ::testing::Test
{
protected:
    // Needs HOME to be set.
    fs::path marker() const { return fs::path(std::getenv("HOME")) / "data" / "reject_esmart.ini"; }

    // Removing a marker that was never written is not an error.
    void TearDown() override { fs::remove(marker()); }
};

TEST_F(DriverCheckTest, StateTableOverTheSeams)
{
    struct Case
    {
        const char *name;
        bool registered;
        bool markerPresent;
        bool canAsk;
        bool answer;
        bool administrator;
        bool installerRegisters;
        bool expected;
        int questions;
        int installs;
        bool markerAfter;
        bool elevated;
    };

    // In "marker" the answer and the installer are both set to succeed, so zero questions and a
    // false result show that the marker alone stopped the check. In "yes, installed, user" the
    // process is no administrator, so the installer is asked to elevate; it sets `registered`, and
    // the final registry read gives true. The "admin" row differs only in `elevated`.
    const Case cases[] = {
        {"registered", true, false, true, false, false, false, true, 0, 0, false, false},
        {"marker", false, true, true, true, false, true, false, 0, 0, true, false},
        {"no", false, false, true, false, false, false, false, 1, 0, true, false},
        {"yes, installed, user", false, false, true, true, false, true, true, 1, 1, false, true},
        {"yes, installed, admin", false, false, true, true, true, true, true, 1, 1, false, false},
        {"yes, failed", false, false, true, true, false, false, false, 1, 1, false, true},
        {"nobody to ask", false, false, false, false, false, false, false, 0, 0, false, false},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // Clears what the row before may have left, such as the marker written by "no".
        fs::remove(marker());
        if (each.markerPresent) {
            fs::create_directories(marker().parent_path());
            std::ofstream(marker().string()).close();
        }
        FakeSystem system;
        system.registered = each.registered;
        system.canAsk = each.canAsk;
        system.answer = each.answer;
        system.administrator = each.administrator;
        system.installerRegisters = each.installerRegisters;
        // The script path need not exist, since the fake installer ignores it.
        DriverCheck check(system.seams(), marker(), "/nonexistent/register_esmart.sh");
        EXPECT_EQ(check.check(), each.expected);
        EXPECT_EQ(system.questions, each.questions);
        EXPECT_EQ(system.installs, each.installs);
        EXPECT_EQ(fs::exists(marker()), each.markerAfter);
        // `lastElevate` means something only after the installer has run.
        if (each.installs != 0) {
            EXPECT_EQ(system.lastElevate, each.elevated);
        }
        // asked once per process: a second call asks nothing
        check.check();
        EXPECT_EQ(system.questions, each.questions);
    }
}

// The answer is Yes but the installer registers nothing, so the thread that comes second still
// finds no driver and must be stopped by `asked`. No marker could stop it, since a Yes writes
// none.
TEST_F(DriverCheckTest, TwoThreadsShareOneQuestion)
{
    FakeSystem system;
    system.answer = true;
    DriverCheck check(system.seams(), marker(), "/nonexistent/register_esmart.sh");
    auto first = std::async(std::launch::async, [&] { return check.check(); });
    auto second = std::async(std::launch::async, [&] { return check.check(); });
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(system.questions, 1);
    EXPECT_EQ(system.installs, 1);
}

// Replaces only the registry and the installer, so the box and the test for a person to answer are
// the real ones.
TEST_F(DriverCheckTest, TheRealBoxAnsweredNoLeavesTheMarker)
{
    FakeSystem fake;
    DriverSeams seams = module::systemDriverSeams();
    seams.registered = [] { return false; };
    // The copied lambda points at `fake`, not at the temporary seams, so it stays valid after this
    // line.
    seams.installer = fake.seams().installer;
    DriverCheck check(seams, marker(), "/nonexistent/register_esmart.sh");
    // The box takes its window icon from the edition of the user configuration.
    const auto config = PathRegistry::userConfigFile();
    fs::create_directories(config.parent_path());
    std::ofstream(config.string())
        << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
        << R"("category":"orvalen.plugin"}})";

    QString title;
    QString text;
    QString defaultButton;
    QTimer clicker;
    // Fires in the box's own event loop, as `exec` blocks the code that opened it.
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The box may not be up yet at the first ticks; the timer simply tries again.
        if (!box) {
            return;
        }
        // Read before the click, because the box is gone once the check returns.
        title = box->windowTitle();
        text = box->text();
        defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        for (auto *button : box->buttons()) {
            if (button->text() == QStringLiteral("Нет")) {
                button->click();
            }
        }
    });
    clicker.start(20);
    auto result = std::async(std::launch::async, [&] { return check.check(); });
    // The box needs this thread's event loop; waiting on the future without processing events
    // would hang both threads.
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_FALSE(result.get());
    EXPECT_EQ(title, QStringLiteral("Внимание"));
    EXPECT_EQ(text,
              QStringLiteral("Отсутствуют драйверы ESMART.<br>Произвести установку драйверов?<br>"
                             "[ требуются права администратора ]"));
    EXPECT_EQ(defaultButton, QStringLiteral("Да"));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(fake.installs, 0);
}

TEST_F(DriverCheckTest, TheGuiThreadDecidesByTheRegistryAlone)
{
    // The real `canAsk` is kept: this body runs on the application's thread, so it returns false
    // and the replaced question must never be reached.
    DriverSeams seams = module::systemDriverSeams();
    std::atomic<int> questions{0};
    seams.registered = [] { return false; };
    seams.question = [&] {
        ++questions;
        return false;
    };
    DriverCheck check(seams, marker(), "/nonexistent/register_esmart.sh");
    EXPECT_FALSE(check.check());
    EXPECT_EQ(questions, 0);
    // Silence is not a No: a marker here would suppress the question in later runs.
    EXPECT_FALSE(fs::exists(marker()));
}

} // namespace
