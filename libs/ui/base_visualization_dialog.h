#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "shared/message.h"
#include "ui/certificate_data.h"
#include "ui/certificate_loader.h"
#include "ui/certificate_menu.h"
#include "ui/dialog.h"
#include "ui/document_item_widget.h"
#include "ui/signed_reply.h"
#include "ui/signing_life.h"
#include "ui/signing_request.h"

#include <QPointer>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QBoxLayout;
class QThread;
class QCloseEvent;
class QFrame;
class QGridLayout;
class QKeyEvent;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimerEvent;
class QVBoxLayout;

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::ui {

class TextWrapLabel;

/// The edition-independent part of the signing dialog: it shows the documents of a signature
/// request, lets the user choose the certificate and signs in the background. The outcome is
/// left in the request message (the reply in `method.result`, or the error fields); the dialog
/// ends with 1 after a signing (successful or not) or a document that cannot be described,
/// and with 0 when the user cancels or closes it. Its life from "Sign files" on is a
/// `SigningLife`, which its widgets and jobs drive. GUI thread only.
class BaseVisualizationDialog
    : public Dialog
    , private SigningLife::Window
{
    Q_OBJECT

public:
    /// Makes the signatures of the request that `message` carries (its method data, already
    /// rewritten with the chosen certificate and provider) and returns the reply text (the
    /// object with "signatures" and "certificate" for `signatureV2`, else the bare array) with
    /// the signature files it wrote, still waiting: the dialog commits them when it accepts
    /// and drops them otherwise. Runs on a pool thread; raises on any failure.
    using SignFunction =
        std::function<SignedReply(const boost::weak_ptr<Session> &session,
                                  const boost::shared_ptr<format::Message> &message,
                                  bool signatureV2)>;

    /// The certificate that a request names, as the named store holds it (an empty store
    /// name means "my"); null when the request names none.
    using CertificateLookup = std::function<boost::shared_ptr<crypto::ICertificate>(
        const boost::weak_ptr<Session> &session,
        const FileInfo &certificate,
        const std::string &store)>;

    struct Params
    {
        boost::weak_ptr<Session> session;
        boost::shared_ptr<format::Message> message;
        QString title;
        QString logoPath;
        QString certificateIconPath;
        bool signatureV2 = false;
        /// The signing; required before Sign is pressed.
        SignFunction sign;
        /// Where the certificate menu looks; the session's registry when empty.
        std::function<CertificateSources()> sources;
        /// The lookup of the request's certificate; the crypto tools' one when empty.
        CertificateLookup lookup;
        /// The digest that the rows' "Copy hash" copies.
        DocumentItemWidget::HashFunction hash;
        /// The rows' XPath lookup of the signed element.
        DocumentItemWidget::ElementPathFunction elementPath;
    };

    /// Builds the state and the window frame; the edition constructor builds the layout.
    /// Raises ApplicationException 20001 for method data that is no signature request and
    /// what the certificate lookup raises.
    BaseVisualizationDialog(const Params &params, QWidget *parent = nullptr);
    ~BaseVisualizationDialog() override;

    /// Turns an exception into the message's `code`, `errorMessage` and `error`.
    static void writeErrorToMessage(std::exception_ptr error,
                                    const boost::shared_ptr<format::Message> &message);

    /// The request as the dialog read it.
    const SigningRequest &signingRequest() const { return *request; }

    /// The current certificate: the request's or the chosen one; null when none.
    const boost::shared_ptr<crypto::ICertificate> &currentCertificate() const
    {
        return certificate;
    }

    /// The entries of the last certificate load.
    const std::vector<CertificateData> &certificateEntries() const { return certificates; }

    /// Whether no background job (certificate load or signing) is running.
    bool isIdle() const { return state->idle.load() == 1; }

signals:
    void layoutUpdated();

public slots:
    void onViewCertificateButtonClick();
    void onChangeCertificateButtonClick();
    void onUpdateCertificatesButtonClick();
    /// Ends the dialog for a host that is ending; a signing job under way is asked to stop,
    /// so it commits nothing.
    void abandon() override;

protected slots:
    void updateLayout();

private slots:
    void onSignButtonClick();
    void onCancelButtonClick();
    void onSelectCertificateButtonClick();
    void onCertificateMenuTriggered(size_t index);
    void onCertificateFilterChanged(QString filter);

protected:
    virtual void adjustCardSpacing(QBoxLayout *cardLayout) = 0;
    virtual QLayout *createMenuFooter() = 0;
    virtual DocumentItemWidget *createDocumentItem(const DocumentItemWidget::Params &params,
                                                   QWidget *parent) = 0;
    virtual QWidget *createHashAlgorithmCaption() = 0;
    virtual void adjustMessageBoxLayout(QGridLayout *layout) = 0;
    virtual void showSigningError(std::exception_ptr error);

    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    /// Return presses "Sign files" (a focused "Cancel" takes it itself); Escape presses
    /// "Cancel".
    void keyPressEvent(QKeyEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

    /// The window of both editions: the body (title and content) above a line and the buttons.
    void createWindowLayout();
    QHBoxLayout *createTitleLayout();
    QHBoxLayout *createContentLayout();
    QHBoxLayout *createButtonsLayout();
    QLabel *createLabel(const QString &text, const QString &styleName);
    QFrame *createLine(const QString &styleName);

    /// The close routine: ends the dialog with 0, at once when no job runs, else hidden
    /// until the running job has ended (its results are dropped). The signature files of a
    /// signing are never committed then.
    void closeDialog();

    const boost::weak_ptr<Session> &sessionRef() const { return session; }

    QWidget *bodyWidget = nullptr;
    QHBoxLayout *titleLayout = nullptr;
    QHBoxLayout *contentLayout = nullptr;
    QVBoxLayout *optionsLayout = nullptr;
    QLabel *hintLabel = nullptr;
    QHBoxLayout *buttonsLayout = nullptr;
    TextWrapLabel *ownerLabel = nullptr;
    TextWrapLabel *serialLabel = nullptr;
    QLabel *validityLabel = nullptr;
    QPushButton *updateButton = nullptr;
    QLabel *updateHint = nullptr;
    QListWidget *documentList = nullptr;
    QLineEdit *hashAlgorithmEdit = nullptr;

private:
    /// What background jobs share with the dialog; they hold it, never the dialog.
    struct JobState
    {
        std::atomic<int> idle{1};
        std::atomic<int> closeRequested{0};
        /// Guards `signingThread` and `abandoned`.
        std::mutex signingMutex;
        /// The pool thread that runs the signing job, while it runs.
        QThread *signingThread = nullptr;
        /// The dialog was abandoned: a signing job not yet started does not start.
        bool abandoned = false;
    };

    QListWidget *createDocumentList();
    QFrame *createCertificateCard();
    QFrame *createCertificateChooser();
    void startCertificateLoad();
    void onCertificateLoadFailed(const std::exception_ptr &error);
    void onJobFinished();
    void updateSignButton();
    void startSigning();
    void askToCancel();
    void fillCertificateMenu(std::vector<CertificateData> entries);
    void chooseCertificate(size_t index);
    void popUpMenu(QFrame *frame, int shiftRight);
    void onRowFailed(std::exception_ptr error);
    /// Cancel is enabled exactly when the life lets the person cancel.
    void refreshCancelButton();

    // What the life asks of the window.
    void showSigned() override;
    void showFailure(const std::exception_ptr &error) override;
    void startCountdown() override;
    void callSoon(std::function<void()> step) override;
    void waitForJob() override;
    void end(int code) override;
    void logReadyToChoose() const;

    // The proxy styles the dialog made; declared first so that they outlive the certificate
    // menu that uses one of them.
    std::vector<std::unique_ptr<QObject>> ownedStyles;
    boost::weak_ptr<Session> session;
    std::shared_ptr<SigningRequest> request;
    boost::shared_ptr<crypto::ICertificate> certificate;
    CertificateMenu certificateMenu;
    QFrame *chooserFrame = nullptr;
    QFrame *cardFrame = nullptr;
    QFrame *optionsFrame = nullptr;
    QPushButton *signButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *chooseButton = nullptr;
    /// The progress indicator of the signing, while it is shown.
    QPointer<QWidget> progress;
    bool signatureV2 = false;
    boost::shared_ptr<format::Message> message;
    std::vector<CertificateData> certificates;
    int selectedIndex = -1;
    std::shared_ptr<JobState> state;
    SigningLife life;
    SignFunction sign;
    std::function<CertificateSources()> sources;
    DocumentItemWidget::HashFunction hash;
    DocumentItemWidget::ElementPathFunction elementPath;
};

} // namespace orvalen::plugin::ui
