#pragma once

#include "session/session.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "ui/auth_handle.h"
#include "ui/pin_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvalen::plugin::ui::fixtures {

/// Writes the user configuration that selects `edition`; call before the first registry use.
inline void writeEdition(const std::string &edition)
{
    const auto file = PathRegistry::userConfigFile();
    boost::filesystem::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc)
        << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
        << R"("category":")" << edition << R"("}})";
}

/// The own edition for this process, chosen before any dialog asks the registry.
inline void useOwnEdition()
{
    static const bool written = (writeEdition("orvalen.plugin"), true);
    (void)written;
}

/// Runs one (disabled) test of this executable in a process of its own, where the registry
/// is not built yet: the way to test the other edition. True when it ran and passed; else
/// the child's exit code, output and standard error (where a sanitizer reports) are told.
inline ::testing::AssertionResult passesAlone(const std::string &test)
{
    const auto result = orvalen::plugin::testing::runProgram(
        QCoreApplication::applicationFilePath().toStdString(),
        {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    if (result.exitCode == 0 && result.output.find("[  PASSED  ] 1 test") != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << test << " alone: " << orvalen::plugin::testing::describe(result);
}

/// How long a test waits at most for something the event loop brings: generous, since a busy
/// machine running sanitizer builds is slow, and a wait ends as soon as what it waits for holds.
constexpr int patienceMs = 300000;

/// Runs the event loop until `done` holds or `limitMs` pass.
template <class Done>
bool spinUntil(Done done, int limitMs = patienceMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return done();
}

/// Waits until the global pool has run every job queued so far, so that none reads what the
/// test is about to free; false when one still runs after `limitMs`. GUI thread only.
inline bool poolJobsEnded(int limitMs = patienceMs)
{
    return QThreadPool::globalInstance()->waitForDone(limitMs);
}

/// A session of its own, with its cache file in a private folder.
class TestSession final
{
public:
    TestSession()
    {
        const auto root = boost::filesystem::temp_directory_path()
                          / boost::filesystem::unique_path("ui-session-%%%%%%%%");
        boost::filesystem::create_directories(root / "modules");
        folder = root;
        session = boost::make_shared<Session>(
            "orvalen.plugin.test.none", root / "modules", root / ".cache");
    }

    ~TestSession()
    {
        session.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    TestSession(const TestSession &) = delete;
    TestSession &operator=(const TestSession &) = delete;

    SessionCache &cache() { return session->cache(); }

    boost::shared_ptr<Session> session;

private:
    boost::filesystem::path folder;
};

/// The failure a fake back end raises from `login`.
struct BackEndGone final : std::runtime_error
{
    BackEndGone()
        : std::runtime_error("back end gone")
    {}
};

/// A secured object with one correct secret, an optional attempt limit and an optional
/// lock-out after a number of failures. Records every attempt and the thread it ran on.
class FakeHandle final : public AuthHandle
{
public:
    boost::weak_ptr<Session> session() override { return owner; }

    void login(const std::string &secret) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tried.push_back(secret);
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        }
        if (throwOnLogin) {
            throw BackEndGone();
        }
        if (failure) {
            failure();
        }
        if (isLocked()) {
            state = 3;
        } else if (secret == correct) {
            state = 0;
        } else {
            state = 2;
            ++failures;
        }
    }

    int status() override { return state; }

    std::string category() override { return categoryText; }

    std::string id() override { return idText; }

    std::wstring prompt() override { return L"Введите ПИН\n" + caption(); }

    std::wstring errorText() override
    {
        if (isLocked()) {
            return L"<html>ПИН заблокирован</html>";
        }
        if (state == 0 || failures == 0) {
            return {};
        }
        if (maxTries) {
            return L"<html>Неверный ПИН, осталось попыток: " + std::to_wstring(*maxTries - failures)
                   + L"</html>";
        }
        return L"<html>Неверный ПИН</html>";
    }

    std::wstring rememberText() override { return L"Запомнить"; }

    std::wstring caption() override { return captionText; }

    boost::optional<int> maxAttempts() override { return maxTries; }

    bool isLocked() override { return lockAfter > 0 && failures >= lockAfter; }

    bool attemptsExhausted() override { return maxTries && failures >= *maxTries; }

    std::vector<std::string> attempts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tried;
    }

    boost::weak_ptr<Session> owner;
    std::string correct = "1234";
    std::string categoryText = "category_token";
    std::string idText = "Rutoken ECP 0001";
    std::wstring captionText = L"Rutoken ECP • S/N 0001";
    boost::optional<int> maxTries;
    int lockAfter = 0;
    bool throwOnLogin = false;
    /// Called by every attempt when set; may raise.
    std::function<void()> failure;
    std::atomic<int> state{1};
    std::atomic<int> failures{0};
    std::atomic<bool> onGuiThread{true};

private:
    std::mutex mutex;
    std::vector<std::string> tried;
};

/// The widgets of a PIN dialog, found the way a person sees them.
struct PinWidgets
{
    explicit PinWidgets(PinDialog *dialog)
    {
        // A dialog opened on top of this one is its child: only this window's widgets count.
        const auto own = [dialog](QWidget *widget) { return widget->window() == dialog; };
        for (QLineEdit *widget : dialog->findChildren<QLineEdit *>()) {
            edit = own(widget) ? widget : edit;
        }
        for (QToolButton *widget : dialog->findChildren<QToolButton *>()) {
            clear = own(widget) ? widget : clear;
        }
        for (QCheckBox *widget : dialog->findChildren<QCheckBox *>()) {
            remember = own(widget) ? widget : remember;
        }
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            if (!own(button)) {
                continue;
            }
            // By their style names: their texts are those of the translation in use.
            const QString style = button->property("qss").toString();
            if (style == QLatin1String("defaultButton")) {
                ok = button;
            } else if (style == QLatin1String("cancelButton")) {
                cancel = button;
            }
        }
        // The prompt and the error line share a style name in the own edition; the prompt is
        // the one that asks.
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            const QString style = label->property("qss").toString();
            if (!own(label)
                || (style != QLatin1String("h4Label") && style != QLatin1String("errorLabel"))) {
                continue;
            }
            if (label->text().startsWith(QString::fromUtf8("Введите"))) {
                prompt = label;
            } else {
                error = label;
            }
        }
    }

    /// The error line as shown: empty when hidden.
    QString errorShown() const
    {
        return error && error->isVisibleTo(error->window()) ? error->text() : QString();
    }

    QLineEdit *edit = nullptr;
    QToolButton *clear = nullptr;
    QCheckBox *remember = nullptr;
    QPushButton *ok = nullptr;
    QPushButton *cancel = nullptr;
    QLabel *error = nullptr;
    QLabel *prompt = nullptr;
};

/// The topmost visible PIN dialog; null when none is shown.
inline PinDialog *shownPinDialog()
{
    PinDialog *found = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<PinDialog *>(widget);
        if (dialog && dialog->isVisible()) {
            found = dialog;
        }
    }
    return found;
}

/// One step of a person at the dialog; it returns false to be asked again on the next tick.
using Step = std::function<bool(PinDialog *)>;

/// Plays `steps` on whatever PIN dialog is shown, one step per tick of a GUI-thread timer,
/// while the event loop runs (nested dialog loops included). After `limitMs` every shown PIN
/// dialog is rejected, so that a failing test cannot hang.
class Person final : public QObject
{
public:
    explicit Person(std::vector<Step> steps, int limitMs = patienceMs)
        : script(std::move(steps))
        , limit(limitMs)
    {
        clock.start();
        QObject::connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        timer.start(5);
    }

    bool finished() const { return next >= script.size(); }

    /// How many dialogs the person saw while playing.
    int dialogsSeen() const { return seen; }

private:
    void tick()
    {
        PinDialog *dialog = shownPinDialog();
        if (clock.elapsed() > limit) {
            if (dialog) {
                dialog->reject();
            }
            return;
        }
        if (!dialog) {
            return;
        }
        if (last.isNull() || last != dialog) {
            ++seen;
            last = dialog;
        }
        if (next < script.size() && script[next](dialog)) {
            ++next;
        }
    }

    std::vector<Step> script;
    std::size_t next = 0;
    int limit;
    QElapsedTimer clock;
    QTimer timer;
    QPointer<PinDialog> last;
    int seen = 0;
};

} // namespace orvalen::plugin::ui::fixtures
