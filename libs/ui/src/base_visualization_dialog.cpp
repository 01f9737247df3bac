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

void addSpacer(QBoxLayout *layout,
               int width,
               int height,
               QSizePolicy::Policy horizontal,
               QSizePolicy::Policy vertical)
{
    layout->addItem(new QSpacerItem(width, height, horizontal, vertical));
}

struct CertificateContextFree
{
    void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};

void setStyleName(QWidget *widget, const QString &name)
{
    widget->setProperty("qss", name);
}

// Slots and handlers run from Qt's event loop, which an exception must never reach.
template <class Body>
void guarded(const char *what, Body &&body) noexcept
{
    try {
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
    , sign(params.sign)
    , sources(params.sources)
    , hash(params.hash)
{
    if (!message) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001)
                              << exception::Message_("signature request: no message"));
    }
    request = std::make_shared<SigningRequest>(parseSigningRequest(message->method.data));
    const CertificateLookup lookup =
        params.lookup ? params.lookup
                      : CertificateLookup([](const boost::weak_ptr<Session> &session,
                                             const FileInfo &document,
                                             const std::string &store) {
                            return crypto::tools::certificate(session, document, store);
                        });
    certificate = lookup(session, request->certificate, request->provider);
    if (!sources) {
        const boost::weak_ptr<Session> owner = session;
        sources = [owner] { return CertificateSources::registry(owner); };
    }

    setWindowTitle(params.title);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setWindowFlags(windowFlags() | Qt::MSWindowsFixedSizeDialogHint);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    const QPixmap logo(params.logoPath);
    if (!logo.isNull()) {
        setWindowIcon(logo.scaled(32, 32));
    }
    setFixedSize(680, 576);
    setFont(QFont(QStringLiteral("Segoe UI"), 14, QFont::Normal, false));
    // However the dialog ends, signature files it has not committed by then are not the
    // request's answer.
    connect(this, &Dialog::finished, this, [this] { dropSignatures(); });
}

BaseVisualizationDialog::~BaseVisualizationDialog() = default;

void BaseVisualizationDialog::showSigningError(std::exception_ptr) {}

QLabel *BaseVisualizationDialog::createLabel(const QString &text, const QString &styleName)
{
    auto *label = new QLabel(text);
    setStyleName(label, styleName);
    return label;
}

QFrame *BaseVisualizationDialog::createLine(const QString &styleName)
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setStyleName(line, styleName);
    return line;
}

void BaseVisualizationDialog::createWindowLayout()
{
    bodyWidget = new QWidget;
    bodyWidget->setProperty("qss", QStringLiteral("bodyWidget"));
    auto *bodyLayout = new QVBoxLayout(bodyWidget);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    bodyLayout->addLayout(createTitleLayout());
    bodyLayout->addLayout(createContentLayout());

    // On a screen too small for the whole window the body scrolls, and the buttons below it
    // stay in view.
    auto *bodyScroll = new QScrollArea;
    bodyScroll->setObjectName(QStringLiteral("bodyScroll"));
    bodyScroll->setFrameShape(QFrame::NoFrame);
    bodyScroll->setWidgetResizable(true);
    bodyScroll->setWidget(bodyWidget);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bodyScroll);
    layout->addWidget(createLine(QStringLiteral("lineFrame")));
    layout->addLayout(createButtonsLayout());
}

QHBoxLayout *BaseVisualizationDialog::createTitleLayout()
{
    titleLayout = new QHBoxLayout;
    titleLayout->setSpacing(0);
    titleLayout->addWidget(
        createLabel(QObject::tr("Signing files"), QStringLiteral("h1Label")), 0, Qt::AlignLeft);
    return titleLayout;
}

QHBoxLayout *BaseVisualizationDialog::createContentLayout()
{
    contentLayout = new QHBoxLayout;
    contentLayout->addWidget(createDocumentList());

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 10, 0, 0);
    column->setSpacing(5);

    optionsFrame = new QFrame;
    optionsLayout = new QVBoxLayout(optionsFrame);
    optionsLayout->setContentsMargins(0, 0, 0, 0);
    optionsLayout->setSpacing(5);
    optionsLayout->addWidget(
        createLabel(QObject::tr("Signature Options"), QStringLiteral("h3Label")));
    addSpacer(optionsLayout, 1, 10, QSizePolicy::Expanding, QSizePolicy::Fixed);
    optionsLayout->addWidget(createHashAlgorithmCaption());
    hashAlgorithmEdit = new QLineEdit;
    setStyleName(hashAlgorithmEdit, QStringLiteral("lineEdit"));
    hashAlgorithmEdit->setContextMenuPolicy(Qt::NoContextMenu);
    hashAlgorithmEdit->setReadOnly(true);
    optionsLayout->addWidget(hashAlgorithmEdit);
    addSpacer(optionsLayout, 1, 25, QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(optionsFrame);

    column->addWidget(createLabel(QObject::tr("Certificate"), QStringLiteral("h3Label")));
    addSpacer(column, 1, 10, QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(createCertificateCard());
    column->addWidget(createCertificateChooser());
    addSpacer(column, 1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding);
    contentLayout->addLayout(column);
    addSpacer(contentLayout, 1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    return contentLayout;
}

QListWidget *BaseVisualizationDialog::createDocumentList()
{
    documentList = new QListWidget;
    documentList->setSpacing(2);
    documentList->setFrameShape(QFrame::NoFrame);
    documentList->setFocusPolicy(Qt::NoFocus);
    documentList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    documentList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    documentList->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    documentList->setSelectionMode(QAbstractItemView::SingleSelection);

    const bool single = request->files.size() == 1;
    for (const FileInfo &document : request->files) {
        auto *item = new QListWidgetItem(documentList);
        DocumentItemWidget::Params params;
        params.file = &document;
        params.certificate = &certificate;
        params.type = request->signatureType(document);
        params.single = single;
        params.xml = request->signatureXml(document);
        params.hash = hash;
        DocumentItemWidget *row = createDocumentItem(params, this);
        documentList->setItemWidget(item, row);
        item->setSizeHint(row->sizeHint());
        connect(
            row,
            &DocumentItemWidget::layoutUpdated,
            this,
            [item, row] { item->setSizeHint(row->size()); },
            Qt::DirectConnection);
        connect(
            row,
            &DocumentItemWidget::adjustFailed,
            this,
            [this](std::exception_ptr error) { onRowFailed(error); },
            Qt::DirectConnection);
        connect(
            this, &BaseVisualizationDialog::layoutUpdated, row, &DocumentItemWidget::updateLayout);
    }
    return documentList;
}

QFrame *BaseVisualizationDialog::createCertificateCard()
{
    cardFrame = new QFrame;
    auto *cardLayout = new QVBoxLayout(cardFrame);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    cardLayout->addWidget(createLabel(QObject::tr("Owner"), QStringLiteral("captionLabel")));
    ownerLabel = new TextWrapLabel;
    setStyleName(ownerLabel, QStringLiteral("valueLabel"));
    cardLayout->addWidget(ownerLabel);
    cardLayout->addWidget(
        createLabel(QObject::tr("Serial number"), QStringLiteral("captionLabel")));
    serialLabel = new TextWrapLabel;
    setStyleName(serialLabel, QStringLiteral("valueLabel"));
    cardLayout->addWidget(serialLabel);
    cardLayout->addWidget(createLabel(QObject::tr("Validity"), QStringLiteral("captionLabel")));
    validityLabel = new QLabel;
    validityLabel->setTextFormat(Qt::PlainText);
    setStyleName(validityLabel, QStringLiteral("valueLabel"));
    cardLayout->addWidget(validityLabel);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto *view = new QPushButton(QObject::tr("View"));
    setStyleName(view, QStringLiteral("linkButton"));
    connect(
        view, &QPushButton::clicked, this, &BaseVisualizationDialog::onViewCertificateButtonClick);
    row->addWidget(view);
    if (!certificate) {
        auto *change = new QPushButton(QObject::tr("Change Certificate"));
        change->setObjectName(QStringLiteral("changeCertificateButton"));
        setStyleName(change, QStringLiteral("linkButton"));
        connect(change,
                &QPushButton::clicked,
                this,
                &BaseVisualizationDialog::onChangeCertificateButtonClick);
        row->addWidget(change);
    }
    addSpacer(row, 1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed);
    cardLayout->addLayout(row);
    adjustCardSpacing(cardLayout);
    return cardFrame;
}

QFrame *BaseVisualizationDialog::createCertificateChooser()
{
    auto *menuStyle = new MenuStyle;
    ownedStyles.emplace_back(menuStyle);
    certificateMenu.setStyle(menuStyle);
    certificateMenu.build(createMenuFooter());
    connect(&certificateMenu, &CertificateMenu::chosen, this, [this](int row) {
        chooseCertificate(row < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(row));
    });

    if (!certificate) {
        onUpdateCertificatesButtonClick();
    }

    chooserFrame = new QFrame;
    auto *layout = new QVBoxLayout(chooserFrame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    hintLabel = new QLabel;
    setStyleName(hintLabel, QStringLiteral("valueLabel"));
    hintLabel->setWordWrap(false);
    layout->addWidget(hintLabel);
    addSpacer(layout, 1, 15, QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *choose = new QPushButton(QObject::tr("Choose certificate"));
    chooseButton = choose;
    choose->setObjectName(QStringLiteral("chooseCertificateButton"));
    setStyleName(choose, QStringLiteral("popupButton"));
    choose->setEnabled(GuiRegistry::instance().impl().name() == "orvalen.plugin");
    choose->installEventFilter(this);
    connect(choose,
            &QPushButton::clicked,
            this,
            &BaseVisualizationDialog::onSelectCertificateButtonClick);
    row->addWidget(choose, 0, Qt::AlignLeft);
    addSpacer(row, 1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addLayout(row);
    return chooserFrame;
}

QHBoxLayout *BaseVisualizationDialog::createButtonsLayout()
{
    buttonsLayout = new QHBoxLayout;
    addSpacer(buttonsLayout, 1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    signButton = new QPushButton(QObject::tr("Sign files"));
    signButton->setObjectName(QStringLiteral("signButton"));
    setStyleName(signButton, QStringLiteral("defaultButton"));
    signButton->setDefault(true);
    signButton->setEnabled(static_cast<bool>(certificate));
    connect(signButton, &QPushButton::clicked, this, &BaseVisualizationDialog::onSignButtonClick);
    buttonsLayout->addWidget(signButton);
    cancelButton = new QPushButton(QObject::tr("Cancel"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // Focused, it answers Return as buttons in a dialog do.
    cancelButton->setAutoDefault(true);
    connect(
        cancelButton, &QPushButton::clicked, this, &BaseVisualizationDialog::onCancelButtonClick);
    buttonsLayout->addWidget(cancelButton);
    return buttonsLayout;
}

void BaseVisualizationDialog::onUpdateCertificatesButtonClick()
{
    guarded("certificate list update", [this] { startCertificateLoad(); });
}

void BaseVisualizationDialog::startCertificateLoad()
{
    // One job at a time, decided here: a load asked for while another job runs is not
    // started, so no pool thread ever waits for the dialog.
    int expected = 1;
    if (state->closeRequested.load() != 0 || !state->idle.compare_exchange_strong(expected, 0)) {
        BOOST_LOG_TRIVIAL(info) << "visualisation: certificate list not updated, a job is running";
        return;
    }
    try {
        certificateMenu.showLoading();
        if (updateHint) {
            updateHint->hide();
        }
        updateSignButton();
        CertificateFilters filters;
        const auto &profile = message->meta.profile;
        filters.container = optionAsBool(profile, "container");
        filters.provider = optionAsBool(profile, "provider");
        filters.validity = optionAsBool(profile, "cert_validity");

        // The job holds copies and the shared flags, never the dialog: it may outlive it.
        auto *worker = new Worker<std::vector<CertificateData>>(
            this, [jobState = state, source = sources, provider = request->provider, filters] {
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
        state->idle.store(1);
        throw;
    }
}

void BaseVisualizationDialog::onCertificateLoadFailed(const std::exception_ptr &error)
{
    QString reason;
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
    state->idle.store(1);
    if (closing) {
        // The close routine left the ending to the job.
        reject();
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
        signButton->setEnabled(certificate && state->idle.load() == 1 && !signingStarted);
    }
}

void BaseVisualizationDialog::fillCertificateMenu(std::vector<CertificateData> entries)
{
    if (state->closeRequested.load() != 0) {
        return;
    }
    // The choice is found again in the new list by issuer and serial number, so that the
    // store and provider read when signing belong to the chosen certificate; a choice the
    // new list lacks is dropped with its certificate.
    int newIndex = -1;
    if (selectedIndex >= 0 && certificate) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (sameCertificate(*entries[i].certificate, *certificate)) {
                newIndex = static_cast<int>(i);
                break;
            }
        }
    }
    const bool lost = selectedIndex >= 0 && newIndex < 0;
    certificates = std::move(entries);
    selectedIndex = newIndex;
    if (newIndex >= 0) {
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
        return;
    }
    case Qt::Key_Escape:
        // Escape is "Cancel", with its question; nothing while Cancel is disabled.
        if (cancelButton && cancelButton->isEnabled()) {
            cancelButton->click();
        }
        return;
    default:
        Dialog::keyPressEvent(event);
    }
}

bool BaseVisualizationDialog::eventFilter(QObject *watched, QEvent *event)
{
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
    certificateMenu.hide();
    if (index == static_cast<size_t>(-1) || index >= certificates.size() || signingStarted) {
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
    // The request is due a reply from here on: any failure ends the dialog with it.
    try {
        startSigning();
    } catch (...) {
        writeErrorToMessage(std::current_exception(), message);
        signingFailed = true;
        state->idle.store(1);
        QTimer::singleShot(0, this, &Dialog::accept);
    }
}

void BaseVisualizationDialog::startSigning()
{
    // Signing waits for no other job: while one runs, the button is disabled.
    int expected = 1;
    if (signingStarted || !certificate || !state->idle.compare_exchange_strong(expected, 0)) {
        return;
    }
    signingStarted = true;
    signButton->setEnabled(false);
    BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId() << " signs";
    if (certificate) {
        request->certificate = FileInfo(base64::encode(certificate->encoded()), {}, {}, {}, {});
    }
    if (selectedIndex >= 0 && static_cast<size_t>(selectedIndex) < certificates.size()) {
        const CertificateData &entry = certificates[static_cast<size_t>(selectedIndex)];
        request->provider = entry.store == "my" ? std::string() : entry.provider;
    }
    message->method.data =
        rewriteSigningRequest(message->method.data, request->certificate, request->provider);

    QWidget *progress = ProgressWrapper::create(
        bodyWidget, QString::fromStdString(GuiRegistry::instance().impl().signingTitle()));
    progress->show();
    progress->repaint();
    cancelButton->setEnabled(isCivoraEdition());

    using Response = SignedReply;
    auto *worker = new Worker<Response>(
        this, [signing = sign, owner = session, request = message, v2 = signatureV2, job = state] {
            if (!signing) {
                BOOST_THROW_EXCEPTION(exception::ApplicationException(20001)
                                      << exception::Message_("signature: no signing service"));
            }
            // The job makes itself known, so that an abandoned dialog can stop it; the
            // signing checks its thread's interruption before each document and the commit.
            {
                const std::lock_guard<std::mutex> lock(job->signingMutex);
                if (job->abandoned) {
                    BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
                }
                job->signingThread = QThread::currentThread();
            }
            struct Unregister
            {
                JobState &job;

                ~Unregister()
                {
                    const std::lock_guard<std::mutex> lock(job.signingMutex);
                    job.signingThread = nullptr;
                }
            } unregister{*job};
            return signing(owner, request, v2);
        });
    QPointer<QWidget> indicator(progress);
    // A result handler that fails hands its exception to the error handler (the Worker does):
    // the request then gets the error fields.
    worker->addResultHandler(
        [this, indicator](const Response &reply) { onSigned(reply, indicator); });
    worker->setErrorHandler([this](const std::exception_ptr &error) { onSigningFailed(error); });
    worker->setFinishedHandler([this] { onSigningFinished(); });
    worker->start();
}

void BaseVisualizationDialog::abandon()
{
    // The dialog ends without an answer: what a job still delivers is dropped.
    state->closeRequested.store(1);
    dropSignatures();
    {
        const std::lock_guard<std::mutex> lock(state->signingMutex);
        state->abandoned = true;
        if (state->signingThread) {
            state->signingThread->requestInterruption();
        }
    }
    Dialog::abandon();
}

void BaseVisualizationDialog::onSigned(const SignedReply &reply, QWidget *progress)
{
    if (state->closeRequested.load() != 0 || !message->error.empty()) {
        // The close routine's rejection, the host's end or a failed row decides the outcome:
        // the files wait for nothing.
        if (reply.files) {
            reply.files->drop();
        }
        return;
    }
    message->method.result = reply.text;
    signedFiles = reply.files;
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
    auto *overlay = new ProgressWrapper(params);
    overlay->setObjectName(QStringLiteral("signedOverlay"));
    overlay->show();
    overlay->repaint();
    signedDone = true;
    // For whoever follows the dialog from outside: the signatures are made, the reply waits.
    BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                            << " has signed";
    if (confirmation) {
        // The person is being asked whether to cancel: the answer decides, and No starts the
        // signed state's time.
        return;
    }
    cancelButton->setEnabled(true);
    startSignedCountdown();
}

void BaseVisualizationDialog::startSignedCountdown()
{
    if (countdownStarted) {
        return;
    }
    countdownStarted = true;
    QTimer::singleShot(2000, this, [this] { startTimer(200, Qt::CoarseTimer); });
}

void BaseVisualizationDialog::timerEvent(QTimerEvent *event)
{
    guarded("signed state", [&] {
        // Nothing leaves while the cancel question is open (it disables Cancel).
        if (!signedDone || confirmation || !cancelButton->isEnabled()) {
            return;
        }
        killTimer(event->timerId());
        commitSignatures();
        accept();
    });
}

void BaseVisualizationDialog::commitSignatures()
{
    const std::shared_ptr<PendingFiles> files = std::move(signedFiles);
    if (!files) {
        return;
    }
    try {
        commitOutputs(*files);
    } catch (...) {
        // The targets are as they were: the request is answered with the failure.
        message->method.result.clear();
        writeErrorToMessage(std::current_exception(), message);
    }
}

void BaseVisualizationDialog::dropSignatures()
{
    if (const std::shared_ptr<PendingFiles> files = std::move(signedFiles)) {
        files->drop();
    }
}

void BaseVisualizationDialog::onSigningFailed(const std::exception_ptr &error)
{
    if (closing || state->closeRequested.load() != 0) {
        // The close routine's rejection, or the host's ending, decides the outcome; the
        // message is no longer the dialog's to write.
        return;
    }
    // Failed whatever the exception's text says; an empty text still ends the dialog.
    signingFailed = true;
    message->method.result.clear();
    writeErrorToMessage(error, message);
    guarded("signing error", [&] { showSigningError(error); });
}

void BaseVisualizationDialog::onSigningFinished()
{
    state->idle.store(1);
    if (closing) {
        reject();
        return;
    }
    if (signingFailed) {
        QTimer::singleShot(0, this, [this] { acceptFailure(); });
    }
}

void BaseVisualizationDialog::acceptFailure()
{
    if (!confirmation) {
        accept();
    }
}

void BaseVisualizationDialog::onRowFailed(std::exception_ptr error)
{
    writeErrorToMessage(error, message);
    QTimer::singleShot(0, this, &Dialog::accept);
    // A running certificate load holds no pointer to the dialog; it is told to stop.
    state->closeRequested.store(1);
}

void BaseVisualizationDialog::writeErrorToMessage(std::exception_ptr error,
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

void BaseVisualizationDialog::onCancelButtonClick()
{
    guarded("cancel", [this] { askToCancel(); });
}

void BaseVisualizationDialog::askToCancel()
{
    if (closing) {
        return;
    }
    cancelButton->setEnabled(false);
    QMessageBox box(this);
    const auto buttonBoxes = box.findChildren<QDialogButtonBox *>();
    if (!buttonBoxes.isEmpty()) {
        auto *style = new DialogButtonsStyle;
        ownedStyles.emplace_back(style);
        buttonBoxes.last()->setStyle(style);
    }
    box.setWindowTitle(windowTitle());
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QObject::tr("Yes"));
    box.button(QMessageBox::No)->setText(QObject::tr("No"));
    box.setProperty("qss", QStringLiteral("cancelMessageBox"));
    box.setText(QStringLiteral("Отменить подписание файлов?"));
    if (auto *grid = box.findChild<QGridLayout *>()) {
        adjustMessageBoxLayout(grid);
    }
    confirmation = &box;
    QTimer::singleShot(0, &box, [this, &box] {
        BOOST_LOG_TRIVIAL(info) << "ui: the signing dialog in window " << internalWinId()
                                << " asks whether to cancel, in window " << box.winId();
    });
    const int answer = box.exec();
    confirmation = nullptr;
    if (answer == QMessageBox::Yes) {
        closeDialog();
    }
    cancelButton->setEnabled(true);
    if (answer == QMessageBox::Yes) {
        return;
    }
    // No: what came meanwhile goes on as it would have without the question.
    if (signedDone) {
        startSignedCountdown();
    } else if (signingFailed && state->idle.load() == 1) {
        QTimer::singleShot(0, this, [this] { acceptFailure(); });
    }
}

void BaseVisualizationDialog::closeDialog()
{
    dropSignatures();
    if (state->idle.load() != 1) {
        // The running job's end rejects; until then the dialog is hidden and drops results.
        state->closeRequested.store(1);
        closing = true;
        hide();
        return;
    }
    reject();
}

void BaseVisualizationDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
    if (cancelButton && !cancelButton->isEnabled()) {
        return;
    }
    guarded("close", [this] { closeDialog(); });
}

} // namespace orvalen::plugin::ui
