// The signing dialog's jobs and endings: one job at a time, no nested waiting, failures that
// still end with an answer, the viewer and "Copy hash", and quitting while a dialog is open.
#include "dialog_testing.h"
#include "shared/exception.h"
#include "signing_testing.h"
#include "ui/certificate_loader.h"
#include "ui/certificate_texts.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_document_item_widget.h"
#include "ui/orvalen_visualization_dialog.h"
#include "ui/pending_dialogs.h"
#include "ui/show_pin_dialog.h"
#include "ui/show_visualization_dialog.h"
#include "ui/worker.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::Documents;
using fixtures::fileJson;
using fixtures::ListSources;
using fixtures::makeDevice;
using fixtures::makeMessage;
using CertificatePtr = boost::shared_ptr<crypto::ICertificate>;

/// A gate a pool task waits at until the test opens it; never waits past 30 s. Copies share
/// one gate, and the task holds a copy of its own: it never reads the test's frame, also when
/// it is still waiting after a failed test returned.
class Gate
{
public:
    void wait() const
    {
        ++state->waiting;
        for (int i = 0; i < 6000 && !state->open.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        --state->waiting;
    }

    void open() const { state->open = true; }

    int waiting() const { return state->waiting.load(); }

private:
    struct State
    {
        std::atomic<bool> open{false};
        std::atomic<int> waiting{0};
    };

    std::shared_ptr<State> state = std::make_shared<State>();
};

class DialogLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixtures::useOwnEdition();
        initResources();
    }

    static QPushButton *button(QWidget &dialog, const char *name)
    {
        return dialog.findChild<QPushButton *>(QString::fromLatin1(name));
    }

    static BaseVisualizationDialog::Params named(const std::string &data = R"({"files":[]})")
    {
        return fixtures::signingParams(
            data, nullptr, CertificateFixtures::instance().make("alice"));
    }
};

/// A widget of the certificate menu (the menu is a window of its own), by name.
template <class W>
W *menuWidget(const char *name)
{
    for (auto *widget : QApplication::allWidgets()) {
        if (widget->objectName() == QLatin1String(name)) {
            if (auto *found = qobject_cast<W *>(widget)) {
                return found;
            }
        }
    }
    return nullptr;
}

constexpr const char *namedRequest = R"({"files":[],"certificate":{"content":"x"}})";

TEST(CertificateLoaderTest, EqualSerialsOfTwoIssuersAreTwoEntries)
{
    fixtures::useOwnEdition();
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("bob"), certs.make("twin"), certs.make("bob")};
    const std::atomic<int> closed{0};
    const auto now = boost::posix_time::second_clock::universal_time();
    const auto entries = loadCertificates(lists.sources(), "", {}, closed, now);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(serialText(entries[0].certificate), serialText(entries[1].certificate));
    EXPECT_NE(entries[0].certificate->issuer(), entries[1].certificate->issuer());
}

TEST_F(DialogLifecycle, UpdateWhileSigningStartsNoLoadAndSignedEnablesCancel)
{
    const int poolSize = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    ListSources lists;
    auto p = fixtures::signingParams(
        namedRequest, &lists, CertificateFixtures::instance().make("alice"));
    const Gate gate;
    p.sign =
        [gate](const boost::weak_ptr<Session> &, const boost::shared_ptr<format::Message> &, bool) {
            gate.wait();
            return std::string("[]");
        };
    OrvalenVisualizationDialog dialog(p);
    bool cancelEnabledWhenSigned = false;
    QTimer::singleShot(0, &dialog, [&] {
        button(dialog, "signButton")->click();
        ASSERT_TRUE(fixtures::spinUntil([&] { return gate.waiting() == 1; }));
        // "Update list" while signing: nothing is queued behind the signing job.
        QMetaObject::invokeMethod(&dialog, "onUpdateCertificatesButtonClick");
        QApplication::processEvents();
        EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 1);
        EXPECT_FALSE(button(dialog, "signButton")->isEnabled());
        gate.open();
        ASSERT_TRUE(fixtures::spinUntil(
            [&] { return dialog.findChild<QWidget *>("signedOverlay") != nullptr; }));
        // The signed state can still be cancelled: its files wait for the acceptance.
        cancelEnabledWhenSigned = button(dialog, "cancelButton")->isEnabled();
    });
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_TRUE(cancelEnabledWhenSigned);
    EXPECT_EQ(lists.loads.load(), 0);
    EXPECT_EQ(p.message->method.result, "[]");
    QThreadPool::globalInstance()->setMaxThreadCount(poolSize);
}

TEST_F(DialogLifecycle, ADialogDestroyedWhileItsJobSignsDropsTheResult)
{
    // The signing job holds copies and shared flags, never the dialog; its result reaches
    // the dialog only through the event loop, which drops it once the dialog has gone.
    auto p = named(namedRequest);
    const Gate gate;
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    p.sign = [gate, ended](const boost::weak_ptr<Session> &,
                           const boost::shared_ptr<format::Message> &,
                           bool) {
        gate.wait();
        *ended = true;
        return std::string("[]");
    };
    {
        OrvalenVisualizationDialog dialog(p);
        dialog.show();
        button(dialog, "signButton")->click();
        ASSERT_TRUE(fixtures::spinUntil([&] { return gate.waiting() == 1; }));
    }
    gate.open();
    ASSERT_TRUE(fixtures::spinUntil([&] { return ended->load(); }));
    EXPECT_TRUE(fixtures::poolJobsEnded());
    // The job's report is served, and dropped.
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(fixtures::spinUntil([&] { return served; }));
    EXPECT_TRUE(p.message->method.result.empty());
    EXPECT_TRUE(p.message->error.empty());
}

TEST_F(DialogLifecycle, SignIsDisabledWhileLoadingAndAReloadKeepsOrDropsTheChoice)
{
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("bob"), certs.make("twin")};
    const Gate gate;
    const auto hold = std::make_shared<std::atomic<bool>>(false);
    auto p = fixtures::signingParams(R"({"files":[]})");
    // The lists wait for the pool's jobs when they go; the gate and the switch are shared.
    p.sources = [&lists, gate, hold] {
        if (hold->load()) {
            gate.wait();
        }
        return lists.sources();
    };
    OrvalenVisualizationDialog dialog(p);
    ASSERT_TRUE(fixtures::spinUntil(
        [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 2; }));
    // The twin: the same serial as bob's, from its own issuer.
    const auto &entries = dialog.certificateEntries();
    const size_t twin = entries[0].certificate->issuer() == certs.make("twin")->issuer() ? 0 : 1;
    QMetaObject::invokeMethod(&dialog, "onCertificateMenuTriggered", Q_ARG(size_t, twin));
    const CertificatePtr chosen = dialog.currentCertificate();
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(button(dialog, "signButton")->isEnabled());

    // Reloaded with the two in the other order: still the twin, found by issuer and serial.
    std::reverse(lists.personal.begin(), lists.personal.end());
    *hold = true;
    QMetaObject::invokeMethod(&dialog, "onUpdateCertificatesButtonClick");
    ASSERT_TRUE(fixtures::spinUntil([&] { return gate.waiting() == 1; }));
    EXPECT_FALSE(button(dialog, "signButton")->isEnabled());
    gate.open();
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    EXPECT_TRUE(button(dialog, "signButton")->isEnabled());
    ASSERT_TRUE(dialog.currentCertificate());
    EXPECT_EQ(dialog.currentCertificate()->issuer(), chosen->issuer());

    // Reloaded without it: the choice is dropped, not kept with a stale index.
    *hold = false;
    lists.personal = {certs.make("bob")};
    QMetaObject::invokeMethod(&dialog, "onUpdateCertificatesButtonClick");
    ASSERT_TRUE(fixtures::spinUntil(
        [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 1; }));
    EXPECT_FALSE(dialog.currentCertificate());
    EXPECT_FALSE(button(dialog, "signButton")->isEnabled());
    EXPECT_TRUE(dialog.findChild<QPushButton *>("chooseCertificateButton")->isVisibleTo(&dialog));
}

TEST_F(DialogLifecycle, AFailedLoadShowsItsErrorPlainlyAndUpdateListStaysUsable)
{
    ListSources lists;
    lists.personal = {CertificateFixtures::instance().make("bob")};
    const auto broken = std::make_shared<std::atomic<bool>>(true);
    auto p = fixtures::signingParams(R"({"files":[]})");
    p.sources = [&lists, broken] {
        if (broken->load()) {
            throw std::runtime_error("<b>store</b> broke");
        }
        return lists.sources();
    };
    OrvalenVisualizationDialog dialog(p);
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    auto *error = menuWidget<QLabel>("loadErrorLabel");
    ASSERT_NE(error, nullptr);
    auto *pages = qobject_cast<QStackedWidget *>(error->parentWidget());
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->currentWidget(), error) << pages->currentIndex();
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_TRUE(error->text().contains("<b>store</b> broke"));
    auto *update = menuWidget<QPushButton>("updateButton");
    ASSERT_NE(update, nullptr);
    // The menu shows its frame (with the footer), not the loading page.
    QStackedWidget *menuStack = nullptr;
    for (QWidget *w = update; w; w = w->parentWidget()) {
        if (w->property("qss") == QStringLiteral("menuStackedWidget")) {
            menuStack = qobject_cast<QStackedWidget *>(w);
        }
    }
    ASSERT_NE(menuStack, nullptr);
    EXPECT_EQ(menuStack->currentIndex(), 1);
    EXPECT_TRUE(update->isEnabled());

    *broken = false;
    update->click();
    ASSERT_TRUE(fixtures::spinUntil(
        [&] { return dialog.isIdle() && dialog.certificateEntries().size() == 1; }));
    EXPECT_NE(pages->currentWidget(), error);
}

TEST_F(DialogLifecycle, FailuresWithoutATextOrOfAnyTypeStillEndAcceptedWith20001)
{
    struct Case
    {
        const char *name;
        std::function<void()> raise;
    };

    const Case cases[] = {{"runtime_error with no text", [] { throw std::runtime_error(""); }},
                          {"no std::exception", [] { throw 42; }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = named(namedRequest);
        p.sign = [&c](const boost::weak_ptr<Session> &,
                      const boost::shared_ptr<format::Message> &,
                      bool) -> std::string {
            c.raise();
            return "unreached";
        };
        OrvalenVisualizationDialog dialog(p);
        QTimer::singleShot(0, &dialog, [&] { button(dialog, "signButton")->click(); });
        // Bounded: a failure that the dialog missed would leave it open for ever.
        QTimer::singleShot(20000, &dialog, [&] { dialog.done(7); });
        EXPECT_EQ(dialog.exec(), 1);
        EXPECT_EQ(p.message->code, "20001");
        EXPECT_TRUE(p.message->method.result.empty());
    }
}

TEST(WorkerHandlers, AThrowingResultHandlerReachesTheErrorHandlerAndFinishedStillRuns)
{
    QObject context;
    std::vector<std::string> seen;
    auto *worker = new plugin::Worker<int>(&context, [] { return 1; });
    worker->addResultHandler([&](int) {
        seen.push_back("result");
        throw std::runtime_error("handler");
    });
    worker->addResultHandler([&](int) { seen.push_back("second result"); });
    worker->setErrorHandler([&](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            seen.push_back(std::string("error ") + e.what());
        }
        throw std::logic_error("error handler too");
    });
    worker->setFinishedHandler([&] { seen.push_back("finished"); });
    worker->start();
    ASSERT_TRUE(fixtures::spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"result", "error handler", "finished"}));
}

TEST_F(DialogLifecycle, ViewShowsTheChosenCertificateWithTheDialogAsParent)
{
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("alice"), certs.make("bob")};
    OrvalenVisualizationDialog dialog(fixtures::signingParams(R"({"files":[]})", &lists));
    dialog.show();
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    const auto &entries = dialog.certificateEntries();
    ASSERT_EQ(entries.size(), 2u);
    const size_t bob = serialText(entries[0].certificate) == "01" ? 0 : 1;
    QMetaObject::invokeMethod(&dialog, "onCertificateMenuTriggered", Q_ARG(size_t, bob));

    QPushButton *view = nullptr;
    for (auto *b : dialog.findChildren<QPushButton *>()) {
        if (b->text() == QLatin1String("View")) {
            view = b;
        }
    }
    ASSERT_NE(view, nullptr);
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *viewer = QApplication::activeModalWidget();
        if (!viewer || viewer->objectName() != QLatin1String("certificateViewer")) {
            return;
        }
        seen = true;
        EXPECT_EQ(viewer->parentWidget(), &dialog);
        EXPECT_EQ(viewer->findChild<QLabel *>("serial")->text(), "01");
        EXPECT_TRUE(viewer->findChild<QLabel *>("subject")->text().contains("Jones Bob"));
        QTest::keyClick(viewer, Qt::Key_Escape);
    });
    poll.start(10);
    view->click();
    EXPECT_TRUE(seen);
}

TEST_F(DialogLifecycle, CopyHashRunsOffTheGuiThreadWithItsButtonDisabled)
{
    Documents documents;
    const std::string path = documents.write("a.txt", "text");
    auto p = named(R"({"files":[)" + fileJson("a", path) + R"(],"certificate":{"content":"x"}})");
    const Gate gate;
    // Written by the job before it ends, read here once its end has shown.
    const auto hashThread = std::make_shared<std::thread::id>();
    p.hash = [gate, hashThread](const FileInfo &, const CertificatePtr &) {
        *hashThread = std::this_thread::get_id();
        gate.wait();
        return std::string("ABCDEF0123");
    };
    OrvalenVisualizationDialog dialog(p);
    auto *row = dialog.findChild<OrvalenDocumentItemWidget *>();
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
    QGuiApplication::clipboard()->setText("before");
    QPushButton *copy = row->copyHashAction();
    copy->click();
    ASSERT_TRUE(fixtures::spinUntil([&] { return gate.waiting() == 1; }));
    // The GUI thread serves events while the digest is made.
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(fixtures::spinUntil([&] { return served; }));
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    gate.open();
    ASSERT_TRUE(fixtures::spinUntil([&] { return copy->isEnabled(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ABCDEF0123");
    EXPECT_NE(*hashThread, std::this_thread::get_id());
}

// ---- quitting, each in a process of its own (the quit is for good) -------------------------

/// The code `request` raises on a worker thread; 0 when it returns normally.
int codeOnWorker(const std::function<void()> &request)
{
    std::promise<int> code;
    std::thread worker([&] {
        try {
            request();
            code.set_value(0);
        } catch (const exception::Exception &e) {
            code.set_value(e.code().value());
        } catch (...) {
            code.set_value(-1);
        }
    });
    worker.join();
    return code.get_future().get();
}

/// Runs `request` on a worker and ends the application's loops once `shown` is seen (the
/// way a signal or the tray's Exit does: no window is asked to close); returns the code the
/// worker got (0 when it returned normally).
int quitWhileShown(const std::function<void()> &request, const std::function<bool()> &shown)
{
    std::future<int> code = std::async(std::launch::async, [&] { return codeOnWorker(request); });
    bool quitOnShow = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (shown()) {
            quitOnShow = true;
            QCoreApplication::exit(0);
        }
    });
    poll.start(10);
    QTimer::singleShot(20000, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    EXPECT_TRUE(quitOnShow);
    return code.get();
}

template <class D>
bool visible()
{
    for (auto *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<D *>(widget) && widget->isVisible()) {
            return true;
        }
    }
    return false;
}

TEST(QuitAlone, DISABLED_SigningDialog)
{
    fixtures::useOwnEdition();
    initResources();
    const auto message = makeMessage(R"({"files":[]})");
    EXPECT_EQ(quitWhileShown([&] { showVisualizationDialog({}, message, false, {}); },
                             [] { return visible<BaseVisualizationDialog>(); }),
              20003);
    // After the quit a request is answered at once, with no loop left to serve it.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOnWorker([&] { showVisualizationDialog({}, message, false, {}); }), 20003);
    // Far below a wait for a person; the bound leaves room for load.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(QuitAlone, DISABLED_PinDialog)
{
    fixtures::useOwnEdition();
    initResources();
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    EXPECT_EQ(quitWhileShown([&] { showPinDialog(handle); },
                             [] { return fixtures::shownPinDialog() != nullptr; }),
              20003);
    EXPECT_EQ(handle->status(), 1);
}

TEST(QuitAlone, DISABLED_HostEndingWithAPromptOnTheSigningDialog)
{
    // The host ending hides every open dialog: the prompt shown over the signing dialog and
    // the signing dialog each end their loop, and both workers are answered as cancelled.
    fixtures::useOwnEdition();
    initResources();
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    const auto message = makeMessage(R"({"files":[]})");
    std::future<int> signing = std::async(std::launch::async, [&] {
        return codeOnWorker([&] { showVisualizationDialog({}, message, false, {}); });
    });
    std::future<int> prompt;
    bool ended = false;
    bool answered = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!prompt.valid() && visible<BaseVisualizationDialog>()) {
            prompt = std::async(std::launch::async,
                                [&] { return codeOnWorker([&] { showPinDialog(handle); }); });
        }
        if (!ended && fixtures::shownPinDialog() != nullptr) {
            ended = true;
            qt::PendingDialogs::endAll();
        }
        if (ended && signing.wait_for(std::chrono::seconds(0)) == std::future_status::ready
            && prompt.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            answered = true;
            QCoreApplication::exit(0);
        }
    });
    poll.start(10);
    QTimer::singleShot(60000, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    ASSERT_TRUE(ended);
    // Both answered before the application quit (the safety net's quit would end them too).
    ASSERT_TRUE(answered);
    EXPECT_EQ(prompt.get(), 20003);
    EXPECT_EQ(signing.get(), 20003);
    EXPECT_FALSE(visible<QDialog>());
    EXPECT_TRUE(handle->attempts().empty());
    // Later requests are answered at once, with no dialog.
    EXPECT_EQ(codeOnWorker([&] { showPinDialog(handle); }), 20003);
}

TEST(QuitAlone, DISABLED_HostEndingStopsTheSigningJobUnderWay)
{
    // A host that ends while the signing dialog's job signs asks that job to stop: the
    // signing sees its thread's interruption (before its next document and its commit), and
    // the dialog ends without an answer.
    fixtures::useOwnEdition();
    initResources();
    auto p = fixtures::signingParams(
        namedRequest, nullptr, CertificateFixtures::instance().make("alice"));

    // What the job shares with the test, held by both: the job may run on after the dialog
    // ended, and the test waits for its end before its frame goes.
    struct Job
    {
        std::atomic<bool> signing{false};
        std::atomic<bool> stopSeen{false};
        std::atomic<bool> ended{false};
    };

    const auto job = std::make_shared<Job>();
    p.sign =
        [job](const boost::weak_ptr<Session> &, const boost::shared_ptr<format::Message> &, bool) {
            job->signing = true;
            // On the pool thread, which has no event loop: a plain bounded wait.
            for (int i = 0; i < fixtures::patienceMs && !job->stopSeen; ++i) {
                job->stopSeen = QThread::currentThread()->isInterruptionRequested();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            job->ended = true;
            return std::string("[]");
        };
    OrvalenVisualizationDialog dialog(p);
    QTimer::singleShot(0, &dialog, [&] {
        QMetaObject::invokeMethod(&dialog, "onSignButtonClick");
        ASSERT_TRUE(fixtures::spinUntil([&] { return job->signing.load(); }));
        qt::PendingDialogs::endAll();
    });
    EXPECT_EQ(dialog.exec(), Dialog::quitCode);
    EXPECT_TRUE(fixtures::spinUntil([&] { return job->stopSeen.load(); }));
    EXPECT_TRUE(fixtures::spinUntil([&] { return job->ended.load(); }));
    EXPECT_TRUE(fixtures::poolJobsEnded());
    EXPECT_TRUE(p.message->method.result.empty());
}

TEST(Quit, EitherDialogOpenAnswers20003)
{
    EXPECT_TRUE(fixtures::passesAlone("QuitAlone.DISABLED_SigningDialog"));
    EXPECT_TRUE(fixtures::passesAlone("QuitAlone.DISABLED_PinDialog"));
    EXPECT_TRUE(
        fixtures::passesAlone("QuitAlone.DISABLED_HostEndingWithAPromptOnTheSigningDialog"));
    EXPECT_TRUE(fixtures::passesAlone("QuitAlone.DISABLED_HostEndingStopsTheSigningJobUnderWay"));
}

} // namespace
} // namespace orvalen::plugin::ui
