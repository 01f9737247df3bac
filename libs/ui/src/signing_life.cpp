#include "ui/signing_life.h"

#include "shared/exception.h"
#include "shared/file_output.h"
#include "shared/last_error.h"

#include <boost/log/trivial.hpp>

#include <string>
#include <utility>

namespace orvalen::plugin::ui {

SigningLife::SigningLife(Window &window,
                         boost::shared_ptr<format::Message> message,
                         bool cancellableWhileSigning,
                         Commit commit)
    : window(window)
    , message(std::move(message))
    , cancellableWhileSigning(cancellableWhileSigning)
    , commit(commit ? std::move(commit) : Commit([](PendingFiles &files) { commitOutputs(files); }))
{}

bool SigningLife::canCancel() const
{
    if (questionOpen) {
        return false;
    }
    if (current == State::Signing || current == State::Failed) {
        return cancellableWhileSigning;
    }
    return true;
}

void SigningLife::signingStarted()
{
    begun = true;
    current = State::Signing;
}

void SigningLife::signingNotStarted(const std::exception_ptr &error)
{
    // The request is due a reply from "Sign files" on: the failure is that reply.
    begun = true;
    current = State::Failed;
    writeError(error, message);
    window.callSoon([this] { acceptFailure(); });
}

void SigningLife::signaturesMade(SignedReply reply)
{
    if (settled || current == State::Ended || !message->error.empty()) {
        // The close routine's rejection, the host's end or a failed document decides the
        // outcome: the files wait for nothing.
        if (reply.files) {
            reply.files->drop();
        }
        return;
    }
    message->method.result = std::move(reply.text);
    signedFiles = std::move(reply.files);
    current = State::Signed;
    window.showSigned();
    if (!questionOpen) {
        // With the question open, its answer decides, and No starts the signed state's time.
        startCountdownOnce();
    }
}

void SigningLife::signingFailed(const std::exception_ptr &error)
{
    if (settled || current == State::Ended) {
        // The message is no longer the dialog's to write.
        return;
    }
    fail(error);
    window.showFailure(error);
}

void SigningLife::fail(const std::exception_ptr &error)
{
    // Failed whatever the exception's text says; an empty text still ends the dialog.
    current = State::Failed;
    message->method.result.clear();
    writeError(error, message);
}

void SigningLife::jobEnded()
{
    if (current == State::Closing) {
        // The close routine left the ending to the job.
        finish(0);
    } else if (current == State::Failed) {
        window.callSoon([this] { acceptFailure(); });
    }
}

void SigningLife::tick()
{
    // Nothing leaves while the cancel question is open.
    if (current != State::Signed || questionOpen || settled) {
        return;
    }
    commitSignatures();
    finish(1);
}

void SigningLife::questionOpened()
{
    questionOpen = true;
}

void SigningLife::questionAnswered(bool yes, bool jobRunning)
{
    questionOpen = false;
    if (yes) {
        close(jobRunning);
        return;
    }
    // No: what came meanwhile goes on as it would have without the question.
    if (current == State::Signed) {
        startCountdownOnce();
    } else if (current == State::Failed && !jobRunning) {
        window.callSoon([this] { acceptFailure(); });
    }
}

void SigningLife::close(bool jobRunning)
{
    dropSignatures();
    if (jobRunning) {
        // The running job's end rejects; until then the dialog is hidden and drops results.
        settled = true;
        current = State::Closing;
        window.waitForJob();
        return;
    }
    finish(0);
}

void SigningLife::documentFailed(const std::exception_ptr &error)
{
    settled = true;
    writeError(error, message);
    window.callSoon([this] { finish(1); });
}

void SigningLife::abandon()
{
    settled = true;
    dropSignatures();
    current = State::Ended;
}

void SigningLife::ended()
{
    dropSignatures();
    current = State::Ended;
}

void SigningLife::startCountdownOnce()
{
    if (countdownStarted) {
        return;
    }
    countdownStarted = true;
    window.startCountdown();
}

void SigningLife::acceptFailure()
{
    // The question's answer decides while it is open.
    if (current == State::Failed && !questionOpen) {
        finish(1);
    }
}

void SigningLife::commitSignatures()
{
    const std::shared_ptr<PendingFiles> files = std::move(signedFiles);
    if (!files) {
        return;
    }
    try {
        commit(*files);
    } catch (...) {
        // The targets are as they were: the request is answered with the failure.
        message->method.result.clear();
        writeError(std::current_exception(), message);
    }
}

void SigningLife::dropSignatures()
{
    if (const std::shared_ptr<PendingFiles> files = std::move(signedFiles)) {
        files->drop();
    }
}

void SigningLife::finish(int code)
{
    if (current == State::Ended) {
        return;
    }
    current = State::Ended;
    window.end(code);
}

void SigningLife::writeError(const std::exception_ptr &error,
                             const boost::shared_ptr<format::Message> &message)
{
    if (!error || !message) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const exception::Exception &e) {
        BOOST_LOG_TRIVIAL(error) << "signature: " << e.what();
        message->code = std::to_string(e.code().value());
        message->errorMessage = exception::LastError().what();
        message->error = e.message();
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(error) << "signature: " << e.what();
        const exception::ApplicationException wrapped = exception::ApplicationException(20001)
                                                        << exception::Message_(e.what());
        message->code = std::to_string(wrapped.code().value());
        message->errorMessage = wrapped.what();
        message->error = e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "signature: unknown error";
        const exception::ApplicationException wrapped(20001);
        message->code = std::to_string(wrapped.code().value());
        message->errorMessage = wrapped.what();
        message->error = wrapped.message();
    }
}

} // namespace orvalen::plugin::ui
