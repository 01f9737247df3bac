// What a signing's files become with the dialog's outcome: they take their places only when
// the dialog accepts, whatever the cancel question and the signing's end do in between; and
// nothing leaves while the question is open. Both editions: the own one here, the portal
// one in processes of its own.
#include "dialog_testing.h"
#include "shared/atomic_file.h"
#include "shared/exception.h"
#include "shared/pending_files.h"
#include "signing_testing.h"
#include "testing/folder_snapshot.h"
#include "ui/gui_registry.h"
#include "ui/show_visualization_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::plugin::ui {
namespace {

namespace fs = boost::filesystem;
using fixtures::CertificateFixtures;

constexpr const char *namedRequest = R"({"files":[],"certificate":{"content":"x"}})";
constexpr const char *earlier = "the earlier signature";
constexpr const char *made = "the new signature";

/// A folder with a document's earlier signature file, and a signing that writes its new one
/// there, waiting, once `release` is set (or failing then, with `fails`).
class SignedFolder final
{
public:
    SignedFolder()
        : folder(fs::temp_directory_path() / fs::unique_path("ui-signed-%%%%%%%%"))
    {
        fs::create_directories(folder);
        std::ofstream((folder / "document.sig").string(), std::ios::binary) << earlier;
        before = testing::folderSnapshot(folder);
    }

    ~SignedFolder()
    {
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    BaseVisualizationDialog::SignFunction signing()
    {
        return [job = job,
                target = folder / "document.sig"](const boost::weak_ptr<Session> &,
                                                  const boost::shared_ptr<format::Message> &,
                                                  bool) {
            while (!job->release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (job->fails) {
                BOOST_THROW_EXCEPTION(exception::ApplicationException(20014));
            }
            AtomicFile file(target);
            file.write(made, std::char_traits<char>::length(made));
            SignedReply reply(std::string("[]"));
            reply.files = std::make_shared<PendingFiles>();
            reply.files->add(file);
            job->finished = true;
            return reply;
        };
    }

    std::string signature() const
    {
        std::ifstream in((folder / "document.sig").string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool asBefore() const { return testing::folderSnapshot(folder) == before; }

    struct Job
    {
        std::atomic<bool> release{false};
        std::atomic<bool> fails{false};
        std::atomic<bool> finished{false};
    };

    const std::shared_ptr<Job> job = std::make_shared<Job>();

private:
    fs::path folder;
    std::map<std::string, std::string> before;
};

BaseVisualizationDialog::Params params(SignedFolder &folder)
{
    auto p = fixtures::signingParams(
        namedRequest, nullptr, CertificateFixtures::instance().make("alice"));
    p.sign = folder.signing();
    return p;
}

QMessageBox *openQuestion()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

/// Counts the timer events that reach the dialog itself: the ticks of its signed state.
class Ticks final : public QObject
{
public:
    explicit Ticks(QObject *dialog) { dialog->installEventFilter(this); }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            ++count;
        }
        return false;
    }

    int count = 0;
};

/// Plays its steps on a GUI-thread timer while the event loop runs, nested loops (the
/// question's) included: a step acts once its condition holds, and the next one is looked at
/// from then on, also while the action still runs a nested loop.
class Script final : public QObject
{
public:
    struct Step
    {
        std::function<bool()> ready;
        std::function<void()> act;
    };

    explicit Script(std::vector<Step> steps)
        : steps(std::move(steps))
    {
        QObject::connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        timer.start(5);
    }

    bool finished() const { return next >= steps.size(); }

private:
    void tick()
    {
        if (finished() || !steps[next].ready()) {
            return;
        }
        // From a timer of its own: a Qt timer is not fired again while its own handler still
        // runs, and an action may run a nested loop (the question's) for a long while.
        QTimer::singleShot(0, this, steps[next++].act);
    }

    std::vector<Step> steps;
    std::size_t next = 0;
    QTimer timer;
};

bool always()
{
    return true;
}

/// Escape where a person's key lands: the dialog's focused widget, or the dialog itself.
void escape(QWidget &dialog)
{
    QWidget *focused = QApplication::focusWidget();
    QTest::keyClick(focused && focused->window() == &dialog ? focused : &dialog, Qt::Key_Escape);
}

bool takesKeys(QWidget &dialog)
{
    return QApplication::activeWindow() == &dialog && openQuestion() == nullptr;
}

bool hasSigned(QWidget &dialog)
{
    return dialog.findChild<QWidget *>("signedOverlay") != nullptr;
}

QPushButton *button(QWidget &dialog, const char *name)
{
    return dialog.findChild<QPushButton *>(name);
}

/// "Sign files", then Escape on the signing dialog once it takes the keys; then `more`.
std::vector<Script::Step> signThenEscape(QWidget &dialog, std::vector<Script::Step> more)
{
    std::vector<Script::Step> steps{
        {always,
         [&dialog] {
             button(dialog, "signButton")->click();
             dialog.activateWindow();
         }},
        {[&dialog] { return takesKeys(dialog); }, [&dialog] { escape(dialog); }},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

/// Longer than the signed state's 2 s and its first tick: whatever would leave by itself has
/// left by then. Only waited for where nothing may happen.
constexpr int beyondTheSignedStateMs = 3000;

/// In the signed state the person asks to cancel: the ticks that come while the question is
/// open accept nothing; No then accepts with the new file in place, Yes rejects with the
/// folder as it was.
void questionInTheSignedState(bool yes)
{
    SCOPED_TRACE(yes ? "Yes" : "No");
    SignedFolder folder;
    const auto p = params(folder);
    const auto dialog = createVisualizationDialog(p);
    const Ticks ticks(dialog.data());
    int ticksAsked = 0;
    bool heldWhileAsking = false;
    const Script script({
        {always,
         [&] {
             button(*dialog, "signButton")->click();
             folder.job->release = true;
         }},
        {[&] { return hasSigned(*dialog) && button(*dialog, "cancelButton")->isEnabled(); },
         [&] { dialog->activateWindow(); }},
        {[&] { return takesKeys(*dialog); }, [&] { escape(*dialog); }},
        {[&] { return openQuestion() != nullptr; }, [&] { ticksAsked = ticks.count; }},
        {[&] { return ticks.count >= ticksAsked + 3; },
         [&] {
             heldWhileAsking =
                 dialog->isVisible() && folder.asBefore() && dialog->resultCode() == 0;
             openQuestion()->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
         }},
    });
    EXPECT_EQ(dialog->exec(), yes ? 0 : 1);
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(heldWhileAsking);
    if (yes) {
        EXPECT_TRUE(folder.asBefore());
    } else {
        EXPECT_EQ(folder.signature(), made);
        EXPECT_EQ(p.message->method.result, "[]");
    }
}

/// The question is opened while the signing runs (the portal edition can be cancelled then)
/// and the signing ends while it is open, with its files or its failure: nothing leaves on
/// its own; No (or closing the question's window, `closes`) then goes on (the files take their
/// places, or the failure is answered), Yes rejects with the folder as it was.
void questionWhileSigning(bool yes, bool fails, bool closes = false)
{
    SCOPED_TRACE(std::string(yes      ? "Yes"
                             : closes ? "closed"
                                      : "No")
                 + (fails ? ", failed" : ", signed"));
    SignedFolder folder;
    folder.job->fails = fails;
    const auto p = params(folder);
    const auto dialog = createVisualizationDialog(p);
    bool heldWhileAsking = false;
    bool signedAsAsked = false;
    QElapsedTimer ended;
    const Script script(signThenEscape(
        *dialog,
        {
            {[&] { return openQuestion() != nullptr; }, [&] { folder.job->release = true; }},
            {[&] { return dialog->isIdle(); },
             [&] {
                 signedAsAsked = hasSigned(*dialog) == !fails;
                 ended.start();
             }},
            {[&] { return ended.elapsed() >= beyondTheSignedStateMs; },
             [&] {
                 heldWhileAsking = openQuestion() != nullptr && dialog->isVisible()
                                   && folder.asBefore() && dialog->resultCode() == 0;
                 if (closes) {
                     openQuestion()->close();
                 } else {
                     openQuestion()->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
                 }
             }},
        }));
    EXPECT_EQ(dialog->exec(), yes ? 0 : 1);
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(signedAsAsked);
    EXPECT_TRUE(heldWhileAsking);
    if (yes || fails) {
        EXPECT_TRUE(folder.asBefore());
    } else {
        EXPECT_EQ(folder.signature(), made);
    }
    if (!yes && fails) {
        EXPECT_EQ(p.message->code, "20014");
        EXPECT_TRUE(p.message->method.result.empty());
    }
}

/// Yes while the signing runs: the dialog hides at once, waits for the job and rejects; the
/// files the job made never take their places.
void yesWhileSigning()
{
    SignedFolder folder;
    const auto p = params(folder);
    const auto dialog = createVisualizationDialog(p);
    const Script script(
        signThenEscape(*dialog,
                       {
                           {[&] { return openQuestion() != nullptr; },
                            [&] { openQuestion()->button(QMessageBox::Yes)->click(); }},
                           {[&] { return openQuestion() == nullptr && !dialog->isVisible(); },
                            [&] { folder.job->release = true; }},
                       }));
    EXPECT_EQ(dialog->exec(), 0);
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(folder.job->finished.load());
    EXPECT_TRUE(folder.asBefore());
    EXPECT_TRUE(p.message->method.result.empty());
}

/// Ten Escapes while the signing runs: each one either opens the question or answers it No;
/// the dialog stays usable and, once signed, accepts with the files in place.
void tenEscapesWhileSigning()
{
    SignedFolder folder;
    const auto p = params(folder);
    const auto dialog = createVisualizationDialog(p);
    int asked = 0;
    std::vector<Script::Step> steps{{always, [&] {
                                         button(*dialog, "signButton")->click();
                                         dialog->activateWindow();
                                     }}};
    for (int i = 0; i < 5; ++i) {
        steps.push_back({[&] {
                             return openQuestion() == nullptr
                                    && button(*dialog, "cancelButton")->isEnabled();
                         },
                         [&] {
                             dialog->activateWindow();
                             escape(*dialog);
                         }});
        steps.push_back({[&] { return openQuestion() != nullptr; },
                         [&] {
                             ++asked;
                             QTest::keyClick(openQuestion(), Qt::Key_Escape);
                         }});
    }
    steps.push_back(
        {[&] { return openQuestion() == nullptr && button(*dialog, "cancelButton")->isEnabled(); },
         [&] { folder.job->release = true; }});
    const Script script(std::move(steps));
    EXPECT_EQ(dialog->exec(), 1);
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(folder.signature(), made);
}

/// A commit that cannot put the files in place answers the request with 20024 and leaves
/// the folder as it was.
TEST(SignedOutcome, AFailedCommitIsTheRequestsErrorAndTheFolderStaysAsItWas)
{
    fixtures::useOwnEdition();
    SignedFolder folder;
    auto p = params(folder);
    const fs::path blocked = fs::temp_directory_path() / fs::unique_path("ui-blocked-%%%%%%%%");
    fs::create_directories(blocked / "document.sig");
    const auto before = testing::folderSnapshot(blocked);
    p.sign = [target = blocked / "document.sig"](const boost::weak_ptr<Session> &,
                                                 const boost::shared_ptr<format::Message> &,
                                                 bool) {
        // The target is a folder: the commit refuses to replace it.
        AtomicFile file(target);
        file.write(made, std::char_traits<char>::length(made));
        SignedReply reply(std::string("[]"));
        reply.files = std::make_shared<PendingFiles>();
        reply.files->add(file);
        return reply;
    };
    const auto dialog = createVisualizationDialog(p);
    QTimer::singleShot(0, dialog.data(), [&] { button(*dialog, "signButton")->click(); });
    EXPECT_EQ(dialog->exec(), 1);
    EXPECT_EQ(p.message->code, "20024");
    EXPECT_TRUE(p.message->method.result.empty());
    EXPECT_EQ(testing::folderSnapshot(blocked), before);
    fs::remove_all(blocked);
}

TEST(SignedOutcome, OwnEditionQuestionInTheSignedStateHoldsTheReply)
{
    fixtures::useOwnEdition();
    questionInTheSignedState(false);
    questionInTheSignedState(true);
}

TEST(SignedOutcomeAlone, DISABLED_PortalEdition)
{
    fixtures::writeEdition("civora.plugin");
    initResources();
    {
        SCOPED_TRACE("question in the signed state");
        questionInTheSignedState(false);
        questionInTheSignedState(true);
    }
    {
        SCOPED_TRACE("question while signing");
        for (const bool fails : {false, true}) {
            questionWhileSigning(false, fails);
            questionWhileSigning(true, fails);
        }
        questionWhileSigning(false, false, true);
    }
    {
        SCOPED_TRACE("Yes while signing");
        yesWhileSigning();
    }
    {
        SCOPED_TRACE("ten Escapes while signing");
        tenEscapesWhileSigning();
    }
}

TEST(SignedOutcome, PortalEditionRunsAlone)
{
    EXPECT_TRUE(fixtures::passesAlone("SignedOutcomeAlone.DISABLED_PortalEdition"));
}

} // namespace
} // namespace orvalen::plugin::ui
