/*
 * Shapes a certificate choice window on top of a shared base dialog and explains some signing
 * failures. The constructor first has the layout created and then adjusts its margins and widths,
 * while the overrides supply the menu footer, the document rows and the captions. When signing
 * fails, showSigningError asks tokenFailureReason for a text and findCertificateToken for the
 * device. It shows a message only if both give an answer, and otherwise returns silently.
 */
#include "ui/civora_visualization_dialog.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "session/itoken.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"
#include "ui/civora_document_item_widget.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>

#include <boost/algorithm/string/case_conv.hpp>

namespace orvalen::plugin::ui {

CivoraVisualizationDialog::CivoraVisualizationDialog(const Params &params)
    : BaseVisualizationDialog(params)
{
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    // Called from this body, the virtual calls it makes reach the overrides of this class; during
    // the base constructor they would not.
    createWindowLayout();

    titleLayout->setContentsMargins(24, 16, 0, 8);
    contentLayout->setContentsMargins(20, 0, 7, 0);
    contentLayout->setSpacing(20);
    hashAlgorithmEdit->setFixedWidth(260);
    documentList->setFixedWidth(365);
    hintLabel->setText(QStringLiteral("Выберите сертификат, которым<br/>хотите подписать файлы"));
    buttonsLayout->setContentsMargins(24, 15, 24, 15);
    buttonsLayout->setSpacing(24);
    updateLayout();
}

CivoraVisualizationDialog::~CivoraVisualizationDialog() = default;

void CivoraVisualizationDialog::adjustCardSpacing(QBoxLayout *cardLayout)
{
    const int count = cardLayout->count();
    cardLayout->insertSpacing(count - 1, 7);
    // Goes from the end to the start so that an inserted spacing does not shift the positions
    // still to be visited. With five items A to E, the line above puts 7 before E, and the loop
    // puts 7 before D, 20 before C and 7 before B.
    for (int i = count - 2; i >= 1; --i) {
        cardLayout->insertSpacing(i, i % 2 != 0 ? 7 : 20);
    }
}

QLayout *CivoraVisualizationDialog::createMenuFooter()
{
    auto *footer = new QVBoxLayout;
    footer->setContentsMargins(12, 8, 8, 8);
    footer->setSpacing(7);
    updateHint = createLabel(QObject::tr("If the certificate is not found, connect the<br/>token "
                                         "to the computer and update the list"),
                             QStringLiteral("captionLabel"));
    footer->addWidget(updateHint);
    updateButton = new QPushButton(QObject::tr("Update list"));
    updateButton->setObjectName(QStringLiteral("updateButton"));
    updateButton->setProperty("qss", QStringLiteral("linkButton"));
    connect(updateButton,
            &QPushButton::clicked,
            this,
            &BaseVisualizationDialog::onUpdateCertificatesButtonClick);
    footer->addWidget(updateButton);
    return footer;
}

DocumentItemWidget *
CivoraVisualizationDialog::createDocumentItem(const DocumentItemWidget::Params &params,
                                              QWidget *parent)
{
    return new CivoraDocumentItemWidget(params, parent);
}

QWidget *CivoraVisualizationDialog::createHashAlgorithmCaption()
{
    return createLabel(QObject::tr("Hash algorithm"), QStringLiteral("captionLabel"));
}

void CivoraVisualizationDialog::adjustMessageBoxLayout(QGridLayout *layout)
{
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// An exception_ptr can be examined only by rethrowing it, so the error must not be null. An empty
// result means that there is no explanation to show; errors of other types and other codes end
// that way.
QString CivoraVisualizationDialog::tokenFailureReason(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const crypto::exception::CryptoException &e) {
        switch (e.code().value()) {
        case 30019:
            return QStringLiteral("нет сертификата,<br/>подходящего для подписания файлов");
        case 30001:
            return QStringLiteral("нет ключа электронной подписи<br/>от вашего сертификата");
        default:
            return {};
        }
    } catch (...) {
        return {};
    }
}

boost::shared_ptr<cryptoki::Device>
CivoraVisualizationDialog::findCertificateToken(const boost::weak_ptr<Session> &session,
                                                const std::string &provider)
{
    const auto info = crypto::CryptoRegistry::providerInfo(provider);
    // Only a known provider of type 0 is looked up; for others there is no device to name.
    if (!info || info->type != 0) {
        return {};
    }
    // The lock keeps the session alive while its modules are walked; a session already gone gives
    // null.
    const auto owner = session.lock();
    if (!owner) {
        return {};
    }
    const std::string name = boost::algorithm::to_lower_copy(provider);
    for (module::Module *candidate : owner->modules()) {
        module::IToken *token = candidate ? candidate->token() : nullptr;
        const auto descriptor = candidate ? candidate->descriptor() : nullptr;
        // The module's type must occur in the lower-cased provider name. The type itself is
        // compared as it stands, so it has to be in lower case to match.
        if (!token || !descriptor || name.find(descriptor->type) == std::string::npos) {
            continue;
        }
        for (const auto &device : token->devices()) {
            // Here the search runs the other way: the device id must contain the whole provider
            // name, with case ignored on both sides. The first match is returned.
            if (device
                && boost::algorithm::to_lower_copy(device->id).find(name) != std::string::npos) {
                return device;
            }
        }
    }
    return {};
}

void CivoraVisualizationDialog::showSigningError(std::exception_ptr error)
{
    const QString reason = tokenFailureReason(error);
    if (reason.isEmpty()) {
        return;
    }
    const auto device = findCertificateToken(sessionRef(), signingRequest().provider);
    if (!device) {
        return;
    }
    QMessageBox box(this);
    box.setWindowTitle(windowTitle());
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    // The button exists only after setStandardButtons; before that, button() would return null.
    box.button(QMessageBox::Ok)->setText(QObject::tr("Закрыть"));
    // The three values go into one arg call, so a "%1" inside a model name is not taken for a
    // mark. Model and serial are escaped because the text is shown as HTML.
    box.setText(QStringLiteral("На %0 (S/N %1)<br/>%2.<br/>Выберите другой токен")
                    .arg(QString::fromStdString(device->model).toHtmlEscaped(),
                         QString::fromStdString(device->serial).toHtmlEscaped(),
                         reason.toHtmlEscaped()));
    // The grid is looked up by its type; if there is none, the box keeps its own margins.
    if (auto *grid = box.findChild<QGridLayout *>()) {
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(0);
    }
    box.exec();
}

} // namespace orvalen::plugin::ui
