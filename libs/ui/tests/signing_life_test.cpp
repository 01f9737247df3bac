// The signing dialog's life without its widgets: every state, every answer of the cancel
// question in every state, a failed commit and a host that ends, with real signature files
// that wait beside an earlier one until the life commits or drops them.
#include "ui/signing_life.h"

#include "shared/atomic_file.h"
#include "shared/exception.h"
#include "shared/pending_files.h"
#include "testing/folder_snapshot.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvalen::plugin::ui {
namespace {

namespace fs = boost::filesystem;
using State = SigningLife::State;

// The first two texts must differ: signature() is compared with them to tell whether a commit
// replaced the file or left it alone.
constexpr const char *earlier = "the earlier signature";
constexpr const char *made = "the new signature";
constexpr const char *replyText = R"([{"path":"document.sig"}])";

/// What the life asked of its window.
class RecordingWindow final : public SigningLife::Window
{
public:
    void showSigned() override { ++signedShown; }

    void showFailure(const std::exception_ptr &) override { ++failuresShown; }

    void startCountdown() override { ++countdowns; }

    // Steps are kept instead of run, so a test can look at the life between the moment a step is
    // asked for and the moment the event loop would run it.
    void callSoon(std::function<void()> step) override { soon.push_back(std::move(step)); }

    void waitForJob() override { ++hiddenForJob; }

    void end(int code) override
    {
        // Each path through the life may end the dialog once at most. Since this check sits in the
        // window, it covers every test, also those whose late ticks or late job results might end
        // it again.
        EXPECT_FALSE(endedWith.has_value()) << "the dialog ended twice";
        endedWith = code;
    }

    /// What the event loop would run next, until nothing is left.
    void runSoon()
    {
        while (!soon.empty()) {
            // The step leaves the queue before it runs, because it may call callSoon itself and
            // push to the same deque. Steps added that way are run by this same loop.
            const std::function<void()> step = std::move(soon.front());
            soon.pop_front();
            step();
        }
    }

    int signedShown = 0;
    int failuresShown = 0;
    int countdowns = 0;
    int hiddenForJob = 0;
    // Empty until the life calls end(), which keeps "still open" apart from code 0, a cancelled
    // request. A bare EXPECT_FALSE on it therefore asks whether the dialog is open, not whether
    // the code is 0.
    std::optional<int> endedWith;

private:
    std::deque<std::function<void()>> soon;
};

/// A life with a folder that holds a document's earlier signature, whose signing writes the
/// new one there, waiting.
class Life
{
public:
    explicit Life(bool portal = true, SigningLife::Commit commit = {})
        : folder(fs::temp_directory_path() / fs::unique_path("ui-life-%%%%%%%%"))
        , message(boost::make_shared<format::Message>())
        , life(window, message, portal, std::move(commit))
    {
        fs::create_directories(folder);
        // The stream is a temporary, closed at the end of this statement, so the earlier signature
        // is fully on disk when the snapshot below is taken.
        std::ofstream((folder / "document.sig").string(), std::ios::binary) << earlier;
        before = testing::folderSnapshot(folder);
    }

    ~Life()
    {
        boost::system::error_code ignored;
        // The overload with an error code is used because a destructor must not throw. A folder
        // that can't be removed does not fail the test.
        fs::remove_all(folder, ignored);
    }

    // A copy would share the folder, and the first of the two to be destroyed would remove it
    // under the other.
    Life(const Life &) = delete;
    Life &operator=(const Life &) = delete;

    // Writes the new signature through an AtomicFile and hands it to the answer's PendingFiles
    // uncommitted, so the target keeps its old content until the life commits. A target other than
    // document.sig lets a test make that commit fail.
    SignedReply reply(const fs::path &target) const
    {
        AtomicFile file(target);
        file.write(made, std::char_traits<char>::length(made));
        SignedReply answer(std::string{replyText});
        answer.files = std::make_shared<PendingFiles>();
        answer.files->add(file);
        return answer;
    }

    void startSigning()
    {
        life.signingStarted();
        jobRunning = true;
    }

    /// The job makes its signatures and ends.
    void signingSucceeds()
    {
        // The signatures come before the job's end, two separate calls. A test that needs to look
        // between them calls signaturesMade and endJob itself.
        life.signaturesMade(reply(folder / "document.sig"));
        endJob();
    }

    /// The job fails with 20014 and ends.
    void signingFails()
    {
        life.signingFailed(
            std::make_exception_ptr(exception::ApplicationException(20014)
                                    << exception::Message_("the stamp came too late")));
        endJob();
    }

    void endJob()
    {
        // Cleared first, so that an answer given from here on tells the life that no job runs.
        jobRunning = false;
        life.jobEnded();
    }

    // Passes on whether the job runs at the moment of the answer, not when the question opened.
    // With a job running, Yes has to wait for its end; once it has ended, nothing is left to wait
    // for.
    void answer(bool yes) { life.questionAnswered(yes, jobRunning); }

    /// What follows once nobody acts any more: a running job succeeds, the event loop runs
    /// and the countdown ticks.
    void settle()
    {
        // For "signing, No" the job is still running here: it succeeds, the first tick commits and
        // ends with 1, and the second tick must change nothing. The event loop runs before and
        // after the ticks because either part may queue steps.
        if (jobRunning) {
            signingSucceeds();
        }
        window.runSoon();
        life.tick();
        life.tick();
        window.runSoon();
    }

    std::string signature() const
    {
        std::ifstream in((folder / "document.sig").string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool asBefore() const { return testing::folderSnapshot(folder) == before; }

    // Members are built in this order, not in that of the initializer list. The life is given the
    // window and the message, so both must stay declared above it.
    fs::path folder;
    boost::shared_ptr<format::Message> message;
    RecordingWindow window;
    SigningLife life;
    // The fixture's own record of the job, kept by startSigning and endJob. A test that calls the
    // life directly bypasses it, and answer() and settle() would then act on an old value.
    bool jobRunning = false;

private:
    std::map<std::string, std::string> before;
};

TEST(SigningLife, SignedThenTheCountdownCommitsAndAccepts)
{
    Life f;
    EXPECT_EQ(f.life.state(), State::Choosing);
    f.startSigning();
    EXPECT_EQ(f.life.state(), State::Signing);
    EXPECT_TRUE(f.life.signingBegun());
    // Called directly instead of through signingSucceeds, so that the Signed state is checked
    // while the job has not yet ended.
    f.life.signaturesMade(f.reply(f.folder / "document.sig"));
    EXPECT_EQ(f.life.state(), State::Signed);
    EXPECT_EQ(f.window.signedShown, 1);
    EXPECT_EQ(f.window.countdowns, 1);
    EXPECT_EQ(f.message->method.result, replyText);
    // Nothing is in place before the countdown ends.
    EXPECT_TRUE(f.asBefore());
    // The job's end alone must not close a signed dialog; that is left to the countdown.
    f.endJob();
    EXPECT_FALSE(f.window.endedWith);

    f.life.tick();
    EXPECT_EQ(f.window.endedWith, 1);
    EXPECT_EQ(f.life.state(), State::Ended);
    EXPECT_EQ(f.signature(), made);
    EXPECT_TRUE(f.message->error.empty());
    // A tick that comes late does nothing more.
    f.life.tick();
}

TEST(SigningLife, AFailedSigningAcceptsWithItsErrorAndNoReply)
{
    Life f;
    f.startSigning();
    f.signingFails();
    EXPECT_EQ(f.life.state(), State::Failed);
    EXPECT_EQ(f.window.failuresShown, 1);
    // The failure is shown at once, but the end is only queued, so the dialog is still open until
    // runSoon.
    EXPECT_FALSE(f.window.endedWith);
    f.window.runSoon();
    EXPECT_EQ(f.window.endedWith, 1);
    EXPECT_EQ(f.message->code, "20014");
    EXPECT_FALSE(f.message->error.empty());
    EXPECT_TRUE(f.message->method.result.empty());
    EXPECT_TRUE(f.asBefore());
}

TEST(SigningLife, ASigningThatCannotStartIsAnsweredWithItsError)
{
    Life f;
    // No signingStarted comes first, yet signing counts as begun afterwards. A plain std exception
    // is answered with 20001 and its own text, while an ApplicationException keeps its number, as
    // 20014 does in the test above.
    f.life.signingNotStarted(std::make_exception_ptr(std::runtime_error("no certificate data")));
    EXPECT_TRUE(f.life.signingBegun());
    EXPECT_EQ(f.life.state(), State::Failed);
    f.window.runSoon();
    EXPECT_EQ(f.window.endedWith, 1);
    EXPECT_EQ(f.message->code, "20001");
    EXPECT_EQ(f.message->error, "no certificate data");
}

/// The cancel question opened in a state, what happens while it is open, the answer, and
/// what the request gets once nobody acts any more.
struct QuestionCase
{
    const char *name;
    std::function<void(Life &)> before;
    std::function<void(Life &)> whileAsking;
    bool yes;
    // 1 means accepted, which covers a reply as well as an error; 0 means cancelled.
    int code;
    bool committed;
    // Independent of the end code: when signing fails while the question is open, Yes ends with 0
    // and the message still carries 20014.
    const char *errorCode;
};

void nothing(Life &) {}

void signing(Life &f)
{
    f.startSigning();
}

void signedState(Life &f)
{
    f.startSigning();
    f.signingSucceeds();
}

void succeeds(Life &f)
{
    f.signingSucceeds();
}

void fails(Life &f)
{
    f.signingFails();
}

void ticks(Life &f)
{
    // One tick is enough to commit a signed life, so two of them under an open question show that
    // the countdown is held back.
    f.life.tick();
    f.life.tick();
}

TEST(SigningLife, EveryAnswerOfTheCancelQuestionInEveryState)
{
    // Choosing with No has no row, since the dialog then stays open and there is no end code to
    // compare. In "signing, signed while asking, Yes" the job ends under the open question,
    // nothing is committed, the answer comes with no job running, and the life ends with 0 and the
    // earlier signature.
    const std::vector<QuestionCase> cases = {
        {"choosing, Yes", nothing, nothing, true, 0, false, ""},
        {"signing, Yes", signing, nothing, true, 0, false, ""},
        {"signing, No", signing, nothing, false, 1, true, ""},
        {"signing, signed while asking, Yes", signing, succeeds, true, 0, false, ""},
        {"signing, signed while asking, No", signing, succeeds, false, 1, true, ""},
        {"signing, failed while asking, Yes", signing, fails, true, 0, false, "20014"},
        {"signing, failed while asking, No", signing, fails, false, 1, false, "20014"},
        {"signed, Yes", signedState, nothing, true, 0, false, ""},
        {"signed, No", signedState, nothing, false, 1, true, ""},
        {"signed, ticks while asking, Yes", signedState, ticks, true, 0, false, ""},
        {"signed, ticks while asking, No", signedState, ticks, false, 1, true, ""},
    };
    for (const QuestionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Life f;
        c.before(f);
        ASSERT_TRUE(f.life.canCancel());
        f.life.questionOpened();
        EXPECT_TRUE(f.life.asking());
        EXPECT_FALSE(f.life.canCancel());
        c.whileAsking(f);
        f.window.runSoon();
        // Nothing leaves while the question is open.
        EXPECT_FALSE(f.window.endedWith);
        EXPECT_TRUE(f.asBefore());
        f.answer(c.yes);
        EXPECT_FALSE(f.life.asking());
        f.settle();
        EXPECT_EQ(f.window.endedWith, c.code);
        EXPECT_EQ(f.signature(), c.committed ? made : earlier);
        if (!c.committed) {
            EXPECT_TRUE(f.asBefore());
        }
        EXPECT_EQ(f.message->code, c.errorCode);
        // Zero is right for rows that never reach Signed. For the others, answering No must not
        // start a second countdown.
        EXPECT_LE(f.window.countdowns, 1);
    }
}

TEST(SigningLife, ChoosingNoLeavesTheDialogAsItWas)
{
    Life f;
    f.life.questionOpened();
    f.answer(false);
    f.window.runSoon();
    EXPECT_EQ(f.life.state(), State::Choosing);
    EXPECT_FALSE(f.life.signingBegun());
    EXPECT_TRUE(f.life.canCancel());
    EXPECT_FALSE(f.window.endedWith);
}

TEST(SigningLife, YesWhileTheJobRunsHidesTheWindowAndRejectsAtTheJobsEnd)
{
    Life f;
    f.startSigning();
    f.life.questionOpened();
    f.answer(true);
    EXPECT_EQ(f.life.state(), State::Closing);
    // The window is only hidden here; ending it has to wait for the job, which still delivers to
    // this life.
    EXPECT_EQ(f.window.hiddenForJob, 1);
    EXPECT_FALSE(f.window.endedWith);
    // The job's signatures come after the answer: they are dropped, and no overlay shows.
    f.life.signaturesMade(f.reply(f.folder / "document.sig"));
    EXPECT_EQ(f.window.signedShown, 0);
    EXPECT_TRUE(f.message->method.result.empty());
    EXPECT_TRUE(f.asBefore());
    f.endJob();
    EXPECT_EQ(f.window.endedWith, 0);
}

TEST(SigningLife, ClosingWhileACertificateLoadRunsRejectsAtItsEnd)
{
    Life f;
    // The argument says that a job is running, though no signing was begun. The life has to wait
    // for that job all the same, and its end alone, without a queued step, ends the dialog with 0.
    f.life.close(true);
    EXPECT_EQ(f.life.state(), State::Closing);
    EXPECT_FALSE(f.window.endedWith);
    f.life.jobEnded();
    EXPECT_EQ(f.window.endedWith, 0);
}

TEST(SigningLife, WhoMayCancelInEachState)
{
    struct Case
    {
        const char *name;
        std::function<void(Life &)> reach;
        // The expected canCancel() for each edition. They differ while signing and after a
        // failure, where only the portal may cancel.
        bool own;
        bool portal;
    };

    const std::vector<Case> cases = {
        {"choosing", nothing, true, true},
        {"signing", signing, false, true},
        {"signed", signedState, true, true},
        {"failed", [](Life &f) { f.startSigning(), f.signingFails(); }, false, true},
        {"closing", [](Life &f) { f.startSigning(), f.life.close(true); }, true, true},
    };
    for (const Case &c : cases) {
        for (const bool portal : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (portal ? ", portal" : ", own"));
            Life f(portal);
            // The queued steps are not run, so "failed" is examined before the end that the
            // failure has queued.
            c.reach(f);
            EXPECT_EQ(f.life.canCancel(), portal ? c.portal : c.own);
        }
    }
}

TEST(SigningLife, AFailedCommitIsTheRequestsErrorAndTheFolderStaysAsItWas)
{
    Life f;
    // The target is a folder: the commit refuses to replace it.
    const fs::path blocked = f.folder / "blocked.sig";
    fs::create_directories(blocked);
    // Taken anew because the fixture's snapshot was made before the blocking folder existed.
    const auto before = testing::folderSnapshot(f.folder);
    f.startSigning();
    f.life.signaturesMade(f.reply(blocked));
    f.endJob();
    // The commit is first tried here, after the reply was already accepted. Its failure must
    // therefore take the reply back out of the message as well as set the error.
    f.life.tick();
    EXPECT_EQ(f.window.endedWith, 1);
    EXPECT_EQ(f.message->code, "20024");
    EXPECT_TRUE(f.message->method.result.empty());
    EXPECT_EQ(testing::folderSnapshot(f.folder), before);
}

TEST(SigningLife, AHostThatEndsCommitsNothingInAnyState)
{
    const std::vector<std::pair<const char *, std::function<void(Life &)>>> states = {
        {"choosing", nothing},
        {"signing", signing},
        {"signed", signedState},
        {"failed", [](Life &f) { f.startSigning(), f.signingFails(); }},
        {"asking while signing", [](Life &f) { f.startSigning(), f.life.questionOpened(); }},
        {"asking when signed", [](Life &f) { signedState(f), f.life.questionOpened(); }},
    };
    for (const auto &[name, reach] : states) {
        SCOPED_TRACE(name);
        Life f;
        reach(f);
        // Remembered instead of assumed, since a state reached through a failure may already have
        // set a code.
        const std::string code = f.message->code;
        f.life.abandon();
        EXPECT_EQ(f.life.state(), State::Ended);
        // What the job still delivers, the event loop and the countdown change nothing.
        f.settle();
        // signingBegun() stays true after the life has ended, so each state that had started
        // signing also gets a late failure. It must not write 20014 into the message.
        if (f.life.signingBegun()) {
            f.signingFails();
        }
        f.window.runSoon();
        EXPECT_FALSE(f.window.endedWith);
        EXPECT_TRUE(f.asBefore());
        EXPECT_EQ(f.message->code, code);
    }
}

TEST(SigningLife, ADocumentThatFailsAnswersWithItsErrorAndDropsTheSignatures)
{
    for (const bool signedFirst : {false, true}) {
        SCOPED_TRACE(signedFirst ? "signed" : "signing");
        Life f;
        f.startSigning();
        if (signedFirst) {
            f.signingSucceeds();
        }
        // When still signing, settle() lets the job succeed after this failure, and those late
        // signatures must be dropped. When already signed, they are waiting, and the ticks in
        // settle() must not commit them.
        f.life.documentFailed(std::make_exception_ptr(exception::ApplicationException(20009)));
        f.settle();
        EXPECT_EQ(f.window.endedWith, 1);
        EXPECT_EQ(f.message->code, "20009");
        EXPECT_TRUE(f.asBefore());
        // Reporting the end once more, after the life has ended itself, must not bring the dropped
        // signatures back.
        f.life.ended();
        EXPECT_TRUE(f.asBefore());
    }
}

TEST(SigningLife, ADialogEndedFromOutsideDropsTheWaitingSignatures)
{
    Life f;
    signedState(f);
    // The window reports an end that the life did not ask for, so the life must not call end() in
    // return, and a countdown that is still ticking finds nothing to commit.
    f.life.ended();
    EXPECT_EQ(f.life.state(), State::Ended);
    f.life.tick();
    EXPECT_FALSE(f.window.endedWith);
    EXPECT_TRUE(f.asBefore());
}

} // namespace
} // namespace orvalen::plugin::ui
