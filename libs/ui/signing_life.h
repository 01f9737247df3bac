#pragma once

#include "shared/message.h"
#include "shared/pending_files.h"
#include "ui/signed_reply.h"

#include <boost/shared_ptr.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace orvalen::plugin::ui {

/// The signing dialog's life from "Sign files" to its end: signing, signed with its countdown,
/// failed, the cancel question, closing while a job runs. It leaves the reply or the error in
/// the request message, commits the signature files only when it accepts after a signing and
/// drops them on every other way out, and tells its window what to show and when to end. The
/// dialog's widgets and jobs drive it; it knows no widget. GUI thread only.
class SigningLife
{
public:
    enum class State {
        /// Before "Sign files": the person chooses a certificate.
        Choosing,
        /// The signing job runs.
        Signing,
        /// The signatures are made; the reply leaves at the first tick of the countdown.
        Signed,
        /// The signing failed; the error leaves as soon as no question is open.
        Failed,
        /// Cancelled or closed while a job ran: hidden until the job ends, then rejected.
        Closing,
        /// The dialog has ended, or the host abandoned it.
        Ended,
    };

    /// What the life asks of the dialog's window.
    class Window
    {
    public:
        virtual ~Window() = default;
        /// The signatures are made: the progress gives way to the success overlay.
        virtual void showSigned() = 0;
        /// The signing failed with `error` (the edition's own message, if any).
        virtual void showFailure(const std::exception_ptr &error) = 0;
        /// Starts the signed state's countdown: after 2 s, `tick` every 200 ms.
        virtual void startCountdown() = 0;
        /// Runs `step` from the event loop once what runs now has returned.
        virtual void callSoon(std::function<void()> step) = 0;
        /// Hides the window while the running job ends; the job's results are not wanted.
        virtual void waitForJob() = 0;
        /// Ends the dialog with `code`: 1 accepted, 0 rejected.
        virtual void end(int code) = 0;
    };

    /// Puts the signature files in place, all or none; raises when it cannot.
    using Commit = std::function<void(PendingFiles &files)>;

    /// A life that writes into `message`. `cancellableWhileSigning`: Cancel and closing stay
    /// possible while the signing runs (the portal edition). `commit` defaults to
    /// `commitOutputs`.
    SigningLife(Window &window,
                boost::shared_ptr<format::Message> message,
                bool cancellableWhileSigning,
                Commit commit = {});

    SigningLife(const SigningLife &) = delete;
    SigningLife &operator=(const SigningLife &) = delete;

    State state() const { return current; }

    /// Whether the cancel question is open.
    bool asking() const { return questionOpen; }

    /// Whether "Sign files" was pressed; it is pressed once.
    bool signingBegun() const { return begun; }

    /// Whether Cancel, Escape and closing the window act now.
    bool canCancel() const;

    /// "Sign files" was pressed and the signing job is starting.
    void signingStarted();
    /// The signing job could not be started: the request is answered with `error` at once.
    void signingNotStarted(const std::exception_ptr &error);
    /// The signing job made the signatures.
    void signaturesMade(SignedReply reply);
    /// The signing job failed.
    void signingFailed(const std::exception_ptr &error);
    /// A background job (the signing or a certificate load) has ended.
    void jobEnded();
    /// A tick of the signed state's countdown: accepts, its files committed, unless the
    /// question is open.
    void tick();

    /// The cancel question opens.
    void questionOpened();
    /// The cancel question was answered; `jobRunning` tells whether a background job runs.
    void questionAnswered(bool yes, bool jobRunning);
    /// Cancel with Yes, or the window closed: rejected at once, or hidden until the running
    /// job has ended. Nothing is committed.
    void close(bool jobRunning);

    /// A document cannot be described: the request is answered with `error`.
    void documentFailed(const std::exception_ptr &error);
    /// The host ends: nothing is committed, and whatever a job still delivers is dropped.
    void abandon();
    /// The dialog has ended, whichever way: files still waiting are dropped.
    void ended();

    /// Turns an exception into the message's `code`, `errorMessage` and `error`.
    static void writeError(const std::exception_ptr &error,
                           const boost::shared_ptr<format::Message> &message);

private:
    void fail(const std::exception_ptr &error);
    void startCountdownOnce();
    void acceptFailure();
    void commitSignatures();
    void dropSignatures();
    void finish(int code);

    Window &window;
    const boost::shared_ptr<format::Message> message;
    const bool cancellableWhileSigning;
    const Commit commit;
    State current = State::Choosing;
    bool begun = false;
    bool questionOpen = false;
    bool countdownStarted = false;
    /// The outcome is decided elsewhere (closed, abandoned, a failed document): results of
    /// the job are dropped.
    bool settled = false;
    /// The files of the finished signing, until they are committed or dropped.
    std::shared_ptr<PendingFiles> signedFiles;
};

} // namespace orvalen::plugin::ui
