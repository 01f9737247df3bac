/*
 * Runs the signing dialog around one request message: it reads the request, loads the certificate
 * list, takes the person's choice and signs on a worker. Two kinds of background job, the
 * certificate load and the signing, share the flag `state->idle`: 1 means free, and whoever swaps
 * it to 0 owns the single job slot until it stores 1 again. The jobs capture copies and the shared
 * `JobState`, while their handlers touch the dialog. Decisions about the outcome belong to `life`,
 * which calls back through `showSigned`, `showFailure`, `startCountdown`, `callSoon`, `waitForJob`
 * and `end`. Since `life` knows no widget, the Cancel button is refreshed from its state after the
 * calls that may change it.
 */
#include "ui/base_visualization_dialog.h"

#include "crypto/crypto_core/tools.h"
#include "cryptui/cryptui.h"
#include "shared/base64.h"
#include "shared/exception.h"
#include "shared/file_output.h"
#include "shared/last_error.h"
#include "shared/text_tools.h"
#include "ui/certificate_texts.h"
#include "ui/gui_registry.h"
#include "ui/progress_wrapper.h"
#include "ui/proxy_styles.h"
#include "ui/text_helpers.h"
#include "ui/text_wrap_label.h"
#include "ui/worker.h"
#include "wincrypt/wincrypt.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/trivial.hpp>

namespace orvalen::plugin::ui {

namespace {

struct CertificateContextFree
{
    // `unique_ptr` calls this for a non-null context, on every way out of the scope, so the viewer
    // code needs no release of its own.
    void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};

// Slots and handlers run from Qt's event loop, which an exception must never reach.
template <class Body>
void guarded(const char *what, Body &&body) noexcept
{
    try {
        // Whatever `body` throws ends here as a log line, so the caller goes on as if the step had
        // returned. Code that must react to a failure needs its own catch inside `body`.
        body();
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(error) << "visualisation: " << what << " failed: " << e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "visualisation: " << what << " failed";
    }
}

// Two entries are one certificate when issuer and serial number both agree.
bool sameCertificate(crypto::ICertificate &a, crypto::ICertificate &b)
{
    // A serial number is unique within one issuer, so two authorities may both have issued number
    // 01; comparing the serial alone would mix those certificates up.
    return a.serialNumber() == b.serialNumber() && a.issuer() == b.issuer();
}

} // namespace

BaseVisualizationDialog::BaseVisualizationDialog(const Params &params, QWidget *parent)
    : Dialog(parent)
    , ownedStyles()
    , session(params.session)
    , signatureV2(params.signatureV2)
    , message(params.message)
    , state(std::make_shared<JobState>())
    , life(*this, message, isCivoraEdition())
    , sign(params.sign)
    , sources(params.sources)
    , hash(params.hash)
    , elementPath(params.elementPath)
{
    // This test comes before the first use of `message->method`; a request without a message
    // raises 20001 and no dialog comes into being. What the parser or the certificate lookup
    // raises leaves the constructor in the same way.
    if (!message) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001)
                              << exception::Message_("signature request: no message"));
    }
    request = std::make_shared<SigningRequest>(parseSigningRequest(message->method.data));
    // A lookup passed in the parameters replaces the default one. The result is the initial
    // choice, made without a list entry: `selectedIndex` does not point into `certificates` until
    // the person picks from the menu.
    const CertificateLookup lookup =
        params.lookup ? params.lookup
                      : CertificateLookup([](const boost::weak_ptr<Session> &session,
                                             const FileInfo &document,
                                             const std::string &store) {
                            return crypto::tools::certificate(session, document, store);
                        });
    certificate = lookup(session, request->certificate, request->provider);
    if (!sources) {
        // The lambda captures this local weak pointer and not `this`, because `sources` is copied
        // into the load job, which may still run when the dialog is gone.
        const boost::weak_ptr<Session> owner = session;
        sources = [owner] { return CertificateSources::registry(owner); };
    }

    setWindowTitle(params.title);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setWindowFlags(windowFlags() | Qt::MSWindowsFixedSizeDialogHint);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    const QPixmap logo(params.logoPath);
    // A picture that cannot be loaded gives a null pixmap; the window then keeps the icon it has.
    if (!logo.isNull()) {
        setWindowIcon(logo.scaled(32, 32));
    }
    setFixedSize(680, 576);
    setFont(QFont(QStringLiteral("Segoe UI"), 14, QFont::Normal, false));
    // However the dialog ends, signature files it has not committed by then are not the
    // request's answer.
    connect(this, &Dialog::finished, this, [this] { life.ended(); });
}

BaseVisualizationDialog::~BaseVisualizationDialog() = default;

// Shows nothing here. `showFailure` calls it for the display alone; the error fields of the
// message are written by `life`.
void BaseVisualizationDialog::showSigningError(std::exception_ptr) {}

void BaseVisualizationDialog::onUpdateCertificatesButtonClick()
{
    guarded("certificate list update", [this] { startCertificateLoad(); });
}

void BaseVisualizationDialog::startCertificateLoad()
{
    // One job at a time, decided here: a load asked for while another job runs is not
    // started, so no pool thread ever waits for the dialog.
    int expected = 1;
    // The close flag is tested first, so a closing dialog never takes the job slot. The exchange
    // tests and claims in one step: with `idle` at 1 it becomes 0 and the load goes on, with
    // `idle` at 0 nothing changes and the request is dropped with a log line.
    if (state->closeRequested.load() != 0 || !state->idle.compare_exchange_strong(expected, 0)) {
        BOOST_LOG_TRIVIAL(info) << "visualisation: certificate list not updated, a job is running";
        return;
    }
    try {
        certificateMenu.showLoading();
        if (updateHint) {
            updateHint->hide();
        }
        // The slot is already taken here, so this disables "Sign files" for as long as the load
        // runs; `onJobFinished` enables it again.
        updateSignButton();
        CertificateFilters filters;
        const auto &profile = message->meta.profile;
        filters.container = optionAsBool(profile, "container");
        filters.provider = optionAsBool(profile, "provider");
        filters.validity = optionAsBool(profile, "cert_validity");

        // The job holds copies and the shared flags, never the dialog: it may outlive it.
        auto *worker = new Worker<std::vector<CertificateData>>(
            this, [jobState = state, source = sources, provider = request->provider, filters] {
                // The time is read once, inside the job, so that every certificate of this load is
                // judged against the same moment, in UTC.
                const auto loadTime = boost::posix_time::second_clock::universal_time();
                return loadCertificates(
                    source(), provider, filters, jobState->closeRequested, loadTime);
            });
        worker->addResultHandler(
            [this](const std::vector<CertificateData> &entries) { fillCertificateMenu(entries); });
        worker->setErrorHandler(
            [this](const std::exception_ptr &error) { onCertificateLoadFailed(error); });
        worker->setFinishedHandler([this] { onJobFinished(); });
        worker->start();
    } catch (...) {
        // Gives the slot back when the setup throws. Without this `idle` would stay 0, and neither
        // a load nor a signing could start again.
        state->idle.store(1);
        throw;
    }
}

void BaseVisualizationDialog::onCertificateLoadFailed(const std::exception_ptr &error)
{
    QString reason;
    // An `exception_ptr` can be read only by throwing it again. The reason is logged in any case,
    // but it reaches the menu only when the dialog is not closing.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning)
            << "crypto: update certificate data failed, reason: " << e.what();
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: update certificate data failed, reason: unknown";
    }
    if (state->closeRequested.load() != 0) {
        return;
    }
    guarded("certificate error page", [&] {
        QString text = QObject::tr("The certificate list could not be loaded.");
        if (!reason.isEmpty()) {
            text += QLatin1Char('\n') + reason;
        }
        certificateMenu.showLoadError(text);
        if (updateHint) {
            updateHint->hide();
        }
    });
}

void BaseVisualizationDialog::onJobFinished()
{
    // The slot is freed first, because `updateSignButton` and `logReadyToChoose` below read `idle`
    // and would still see a running job.
    state->idle.store(1);
    // This may end a dialog that was closed while the load ran; the check that follows then leaves
    // the widgets alone.
    life.jobEnded();
    if (life.state() == SigningLife::State::Ended) {
        return;
    }
    guarded("job end", [this] { updateSignButton(); });
    // A load that ends after "Choose certificate" took the focus: the choice is ready now.
    if (chooseButton && chooseButton->hasFocus()) {
        logReadyToChoose();
    }
}

void BaseVisualizationDialog::updateSignButton()
{
    if (signButton) {
        // These are the conditions `onSignButtonClick` tests again. `signingBegun` stays true
        // after the first press, so the button does not come back after a signing, even a failed
        // one.
        signButton->setEnabled(certificate && state->idle.load() == 1 && !life.signingBegun());
    }
}

void BaseVisualizationDialog::fillCertificateMenu(std::vector<CertificateData> entries)
{
    // A dialog that is closing keeps its old list; the late result is dropped.
    if (state->closeRequested.load() != 0) {
        return;
    }
    // The choice is found again in the new list by issuer and serial number, so that the
    // store and provider read when signing belong to the chosen certificate; a choice the
    // new list lacks is dropped with its certificate.
    int newIndex = -1;
    // Runs before `entries` is moved away. If the choice was entry 2 and the new list has the same
    // certificate first, `newIndex` becomes 0. With no entry selected the search is skipped, and a
    // certificate named by the request stays chosen even if the list lacks it.
    if (selectedIndex >= 0 && certificate) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (sameCertificate(*entries[i].certificate, *certificate)) {
                newIndex = static_cast<int>(i);
                break;
            }
        }
    }
    // True only if an entry was selected and has now disappeared; a dialog without a selection has
    // -1 on both sides and loses nothing.
    const bool lost = selectedIndex >= 0 && newIndex < 0;
    certificates = std::move(entries);
    selectedIndex = newIndex;
    if (newIndex >= 0) {
        // The choice now points to the new list's object. It is the same certificate, so the card
        // needs no redraw.
        certificate = certificates[static_cast<size_t>(newIndex)].certificate;
    } else if (lost) {
        certificate.reset();
        updateLayout();
    }
    if (updateHint) {
        updateHint->setVisible(!certificates.empty());
    }
    certificateMenu.showEntries(certificates);
}

bool BaseVisualizationDialog::event(QEvent *event)
{
    // A spontaneous show event comes from the window system, for example when a minimised window
    // is restored; leaving it out keeps the line to shows made by the program.
    if (event->type() == QEvent::Show && !event->spontaneous()) {
        // For whoever follows the dialog from outside: the window exists and is asked onto the
        // display; the window manager may still be framing it.
        BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                                << " is shown";
    }
    if (event->type() == QEvent::WindowActivate && isVisible()) {
        // For whoever follows the dialog from outside: the window takes the keys now.
        BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                                << " is ready for input";
    }
    return Dialog::event(event);
}

void BaseVisualizationDialog::keyPressEvent(QKeyEvent *event)
{
    // Keys that the focused control has not taken. Modifiers other than the keypad's make
    // them other keys.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        Dialog::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // Return presses the default button, "Sign files", when it can be pressed; a focused
        // "Cancel" takes Return itself.
        if (signButton && signButton->isEnabled() && signButton->isVisible()) {
            signButton->click();
        }
        // The key counts as handled even when the button could not be pressed, so the base class
        // gets no chance to act on it.
        return;
    }
    case Qt::Key_Escape:
        // Escape is "Cancel", with its question; nothing while Cancel is disabled.
        if (cancelButton && cancelButton->isEnabled()) {
            cancelButton->click();
        }
        // Returning here keeps Escape from the base class, so it cannot end the dialog past the
        // question and `life`.
        return;
    default:
        Dialog::keyPressEvent(event);
    }
}

bool BaseVisualizationDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only observed; it goes on to the base class, and the button takes the focus as
    // usual.
    if (watched == chooseButton && event->type() == QEvent::FocusIn) {
        logReadyToChoose();
    }
    return Dialog::eventFilter(watched, event);
}

void BaseVisualizationDialog::logReadyToChoose() const
{
    // For whoever follows the dialog from outside (the tests that play a person): the
    // keyboard is on "Choose certificate" and the menu has its certificates.
    if (state->idle.load() == 1 && !certificates.empty()) {
        BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                                << " is ready for the certificate choice";
    }
}

void BaseVisualizationDialog::onCertificateFilterChanged(QString filter)
{
    certificateMenu.markMatches(filter);
}

void BaseVisualizationDialog::onCertificateMenuTriggered(size_t index)
{
    chooseCertificate(index);
}

void BaseVisualizationDialog::chooseCertificate(size_t index)
{
    // The menu goes away whether or not the index is accepted.
    certificateMenu.hide();
    // The largest `size_t` and any index past the end leave the choice as it is. Once signing has
    // begun the choice is fixed, so the card cannot show a certificate other than the one being
    // signed with.
    if (index == static_cast<size_t>(-1) || index >= certificates.size() || life.signingBegun()) {
        return;
    }
    certificate = certificates[index].certificate;
    selectedIndex = static_cast<int>(index);
    guarded("certificate card", [this] {
        updateLayout();
        BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                                << " shows the certificate with serial number "
                                << serialText(certificate);
    });
}

void BaseVisualizationDialog::updateLayout()
{
    // The labels, the frames and the algorithm field are used without a test, so they must exist
    // before the first call; the buttons are tested. A null certificate is allowed and brings the
    // chooser back in place of the card.
    ownerLabel->setWrappedLines(ownerLines(certificate, false));
    serialLabel->setWrappedText(QString::fromStdString(serialText(certificate)));
    validityLabel->setText(QString::fromStdString(validityText(certificate)));
    const bool chosen = static_cast<bool>(certificate);
    updateSignButton();
    chooserFrame->setVisible(!chosen);
    if (!chosen && chooseButton && chooseButton->isEnabled()) {
        // The keyboard starts at the choice: Space opens the menu.
        chooseButton->setFocus();
    }
    cardFrame->setVisible(chosen);
    optionsFrame->setVisible(chosen);
    hashAlgorithmEdit->setEnabled(chosen);
    hashAlgorithmEdit->setText(chosen ? QString::fromStdString(certificate->hashAlgorithm())
                                      : QObject::tr("Not set"));
    emit layoutUpdated();
}

void BaseVisualizationDialog::popUpMenu(QFrame *frame, int shiftRight)
{
    QRect rect = frame->geometry();
    const QWidget *parent = frame->parentWidget();
    // `geometry()` is relative to the parent, and the menu needs screen coordinates. Take a frame
    // at (20, 100) sized 300 by 60, in a parent at (500, 200) on the screen: its bottom left (20,
    // 159) maps to (520, 359). Ten pixels down and a shift of 85 put the menu at (605, 369).
    rect.moveBottomLeft(parent ? parent->mapToGlobal(rect.bottomLeft()) : rect.bottomLeft());
    rect.setBottom(rect.bottom() + 10);
    rect.setLeft(rect.left() + shiftRight);
    certificateMenu.popUpAt(rect.bottomLeft());
}

void BaseVisualizationDialog::onSelectCertificateButtonClick()
{
    popUpMenu(chooserFrame, 0);
}

void BaseVisualizationDialog::onChangeCertificateButtonClick()
{
    popUpMenu(cardFrame, 85);
}

void BaseVisualizationDialog::onViewCertificateButtonClick()
{
    if (!certificate) {
        return;
    }
    try {
        const std::string der = certificate->encoded();
        // Holds the context until the function returns, because `info` below only borrows the
        // pointer while the viewer is open.
        const std::unique_ptr<const CERT_CONTEXT, CertificateContextFree> context(
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(der.data()),
                                         static_cast<DWORD>(der.size())));
        if (!context) {
            BOOST_LOG_TRIVIAL(warning)
                << "visualisation: certificate cannot be shown, error " << GetLastError();
            return;
        }
        CRYPTUI_VIEWCERTIFICATE_STRUCTW info = {};
        // The API reads this size to know which layout of the structure it was given, so it must
        // be set before the call.
        info.dwSize = sizeof(info);
        info.hwndParent = reinterpret_cast<HWND>(winId());
        info.pCertContext = context.get();
        if (!CryptUIDlgViewCertificateW(&info, nullptr)) {
            BOOST_LOG_TRIVIAL(warning)
                << "visualisation: certificate viewer failed, error " << GetLastError();
        }
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "visualisation: certificate cannot be shown: " << e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(warning) << "visualisation: certificate cannot be shown";
    }
}

void BaseVisualizationDialog::onSignButtonClick()
{
    // Signing waits for no other job: while one runs, the button is disabled.
    int expected = 1;
    // Tests everything again and takes the job slot last, so that a refused click leaves `idle`
    // untouched.
    if (life.signingBegun() || !certificate || !state->idle.compare_exchange_strong(expected, 0)) {
        return;
    }
    // `life` must know of the signing before `startSigning` runs, since that already refreshes the
    // Cancel button from its state.
    life.signingStarted();
    try {
        startSigning();
    } catch (...) {
        // No job will free the slot when the start failed, so it is freed here, before `life`
        // answers the request with the error.
        state->idle.store(1);
        life.signingNotStarted(std::current_exception());
    }
    refreshCancelButton();
}

void BaseVisualizationDialog::startSigning()
{
    signButton->setEnabled(false);
    BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId() << " signs";
    request->certificate = FileInfo(base64::encode(certificate->encoded()), {}, {}, {}, {});
    // With a selected entry the provider comes from the list: empty for the store "my", the
    // entry's own otherwise. Without one, the certificate came with the request and the request's
    // provider stays.
    if (selectedIndex >= 0 && static_cast<size_t>(selectedIndex) < certificates.size()) {
        const CertificateData &entry = certificates[static_cast<size_t>(selectedIndex)];
        request->provider = entry.store == "my" ? std::string() : entry.provider;
    }
    // The job signs from this message, so the choice must be written into it before the worker
    // starts.
    message->method.data =
        rewriteSigningRequest(message->method.data, request->certificate, request->provider);

    progress = ProgressWrapper::create(
        bodyWidget, QString::fromStdString(GuiRegistry::instance().impl().signingTitle()));
    progress->show();
    // Paints at once instead of waiting for the event loop to come round.
    progress->repaint();
    refreshCancelButton();

    auto *worker = new Worker<SignedReply>(
        this, [signing = sign, owner = session, request = message, v2 = signatureV2, job = state] {
            if (!signing) {
                BOOST_THROW_EXCEPTION(exception::ApplicationException(20001)
                                      << exception::Message_("signature: no signing service"));
            }
            // The job makes itself known, so that an abandoned dialog can stop it; the
            // signing checks its thread's interruption before each document and the commit.
            {
                // One lock covers the test and the registration, and `abandon` takes the same
                // lock. Either `abandon` came first and the job stops here with 20003, or the
                // thread is registered and `abandon` finds it to interrupt.
                const std::lock_guard<std::mutex> lock(job->signingMutex);
                if (job->abandoned) {
                    BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
                }
                job->signingThread = QThread::currentThread();
            }
            struct Unregister
            {
                JobState &job;

                // Runs when the signing returns and also when it throws. Without it a later
                // `abandon` could interrupt a thread that has gone on to other work, or use a
                // pointer to one that has ended.
                ~Unregister()
                {
                    const std::lock_guard<std::mutex> lock(job.signingMutex);
                    job.signingThread = nullptr;
                }
            } unregister{*job};
            return signing(owner, request, v2);
        });
    // A result handler that fails hands its exception to the error handler (the Worker does):
    // the request then gets the error fields.
    worker->addResultHandler([this](const SignedReply &reply) {
        life.signaturesMade(reply);
        refreshCancelButton();
    });
    worker->setErrorHandler([this](const std::exception_ptr &error) {
        life.signingFailed(error);
        refreshCancelButton();
    });
    worker->setFinishedHandler([this] {
        // Freed before `jobEnded`, so that whatever `life` sets off from there finds no job
        // running.
        state->idle.store(1);
        life.jobEnded();
    });
    worker->start();
}

void BaseVisualizationDialog::abandon()
{
    // The dialog ends without an answer: what a job still delivers is dropped.
    state->closeRequested.store(1);
    // `life` is told before the job is interrupted, so the error that the interruption may cause
    // is no longer taken as the request's outcome.
    life.abandon();
    {
        const std::lock_guard<std::mutex> lock(state->signingMutex);
        state->abandoned = true;
        if (state->signingThread) {
            // This is a request and not a stop: the signing ends at its next check, and this
            // function does not wait for it.
            state->signingThread->requestInterruption();
        }
    }
    Dialog::abandon();
}

void BaseVisualizationDialog::showSigned()
{
    if (progress) {
        progress->hide();
    }
    const bool civora = isCivoraEdition();
    ProgressWrapper::Params params;
    params.parent = bodyWidget;
    params.text = QString::fromStdString(GuiRegistry::instance().impl().signedText());
    params.path = QString::fromStdString(GuiRegistry::instance().resourcePath("ok.png"));
    params.width = civora ? 80 : 32;
    params.height = civora ? 80 : 32;
    // The body widget is the parent and owns the overlay. The progress indicator is only hidden
    // and remains a child as well.
    auto *overlay = new ProgressWrapper(params);
    overlay->setObjectName(QStringLiteral("signedOverlay"));
    overlay->show();
    overlay->repaint();
    // For whoever follows the dialog from outside: the signatures are made, the reply waits.
    BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                            << " has signed";
}

void BaseVisualizationDialog::showFailure(const std::exception_ptr &error)
{
    guarded("signing error", [&] { showSigningError(error); });
}

void BaseVisualizationDialog::startCountdown()
{
    // The repeating timer starts after the 2000 ms, so the first tick comes about 2200 ms after
    // the signatures are made. Ticks go on until `life` has ended, so one that falls while the
    // question is open is simply followed by the next.
    QTimer::singleShot(2000, this, [this] { startTimer(200, Qt::CoarseTimer); });
}

void BaseVisualizationDialog::callSoon(std::function<void()> step)
{
    // With `this` as the timer's context, a step still waiting when the dialog is destroyed is
    // never run. The Cancel button is refreshed even after a step that threw, because `guarded`
    // has caught the exception by then.
    QTimer::singleShot(0, this, [this, step = std::move(step)] {
        guarded("dialog step", step);
        refreshCancelButton();
    });
}

void BaseVisualizationDialog::waitForJob()
{
    // The flag tells a running load to stop and keeps its results out of the menu. The dialog is
    // hidden and not ended, because the job's handlers still use it; `jobEnded` finishes it later.
    state->closeRequested.store(1);
    hide();
}

void BaseVisualizationDialog::end(int code)
{
    done(code);
}

void BaseVisualizationDialog::refreshCancelButton()
{
    if (cancelButton) {
        cancelButton->setEnabled(life.canCancel());
    }
}

void BaseVisualizationDialog::timerEvent(QTimerEvent *event)
{
    guarded("signed state", [&] {
        life.tick();
        if (life.state() == SigningLife::State::Ended) {
            // A repeating timer does not stop by itself when the dialog has ended.
            killTimer(event->timerId());
        }
    });
}

void BaseVisualizationDialog::onRowFailed(std::exception_ptr error)
{
    // A running certificate load holds no pointer to the dialog; it is told to stop.
    state->closeRequested.store(1);
    life.documentFailed(error);
}

void BaseVisualizationDialog::writeErrorToMessage(std::exception_ptr error,
                                                  const boost::shared_ptr<format::Message> &message)
{
    SigningLife::writeError(error, message);
}

void BaseVisualizationDialog::onCancelButtonClick()
{
    guarded("cancel", [this] { askToCancel(); });
}

void BaseVisualizationDialog::askToCancel()
{
    // Nothing is left to cancel once the dialog is closing or has ended.
    if (life.state() == SigningLife::State::Closing || life.state() == SigningLife::State::Ended) {
        return;
    }
    QMessageBox box(this);
    const auto buttonBoxes = box.findChildren<QDialogButtonBox *>();
    if (!buttonBoxes.isEmpty()) {
        auto *style = new DialogButtonsStyle;
        // `setStyle` does not take ownership, so the dialog keeps the style, which thus outlives
        // the box on this stack frame.
        ownedStyles.emplace_back(style);
        buttonBoxes.last()->setStyle(style);
    }
    box.setWindowTitle(windowTitle());
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Return pressed without thinking answers No and leaves the signing as it was.
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QObject::tr("Yes"));
    box.button(QMessageBox::No)->setText(QObject::tr("No"));
    box.setProperty("qss", QStringLiteral("cancelMessageBox"));
    box.setText(QStringLiteral("Отменить подписание файлов?"));
    if (auto *grid = box.findChild<QGridLayout *>()) {
        adjustMessageBoxLayout(grid);
    }
    // Must come before `exec`, whose own event loop keeps delivering ticks and job results: while
    // the question is open, `tick` does not accept.
    life.questionOpened();
    refreshCancelButton();
    // Runs from the event loop of `exec`, when the box is already on show. The box is the context,
    // so the call cannot outlive the reference it holds.
    QTimer::singleShot(0, &box, [this, &box] {
        BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                                << " asks whether to cancel, in window " << box.winId();
    });
    const int answer = box.exec();
    // `idle` is read after `exec` has returned, because a job that ran when the question opened
    // may have finished meanwhile.
    life.questionAnswered(answer == QMessageBox::Yes, state->idle.load() != 1);
    refreshCancelButton();
}

void BaseVisualizationDialog::closeDialog()
{
    life.close(state->idle.load() != 1);
}

void BaseVisualizationDialog::closeEvent(QCloseEvent *event)
{
    // The event is refused in every case, so that Qt does not close the window itself; the dialog
    // ends through `life`, which may first have to wait for a job. Unlike Cancel, closing asks no
    // question.
    event->ignore();
    if (!life.canCancel()) {
        return;
    }
    guarded("close", [this] { closeDialog(); });
}

} // namespace orvalen::plugin::ui
