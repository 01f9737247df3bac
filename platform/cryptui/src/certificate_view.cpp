/*
 * Builds the viewer dialog from fields that were already read, so nothing here parses a
 * certificate. The constructor puts one label per field into a form, the decoded text below it and
 * a Close button at the bottom. Each value has an object name, by which a caller can find it in
 * the finished window.
 */
#include "cryptui/certificate_view.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvalen::plugin::cryptui {

namespace {

// A value of the certificate: plain text whatever it holds, selectable, never a link.
QLabel *valueLabel(const QString &text, const QString &name)
{
    auto *label = new QLabel;
    // The default format guesses, and would render a subject holding "<b>" as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setOpenExternalLinks(false);
    return label;
}

} // namespace

CertificateView::CertificateView(const CertificateFields &fields,
                                 const QString &title,
                                 QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("certificateViewer"));
    setWindowTitle(title);
    setModal(true);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    resize(560, 520);

    auto *form = new QFormLayout;
    form->addRow(QObject::tr("Subject"), valueLabel(fields.subject, QStringLiteral("subject")));
    form->addRow(QObject::tr("Issuer"), valueLabel(fields.issuer, QStringLiteral("issuer")));
    form->addRow(QObject::tr("Serial number"),
                 valueLabel(fields.serial, QStringLiteral("serial")));
    form->addRow(QObject::tr("Valid from"),
                 valueLabel(localTime(fields.notBefore), QStringLiteral("notBefore")));
    form->addRow(QObject::tr("Valid to"),
                 valueLabel(localTime(fields.notAfter), QStringLiteral("notAfter")));
    form->addRow(QObject::tr("SHA-1 thumbprint"),
                 valueLabel(fields.sha1, QStringLiteral("thumbprint")));

    auto *text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("decodedText"));
    text->setReadOnly(true);
    text->setPlainText(fields.text);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Unwrapped lines in a fixed-width font keep the indentation of the OpenSSL print readable.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->button(QDialogButtonBox::Close)->setText(QObject::tr("Close"));
    // The Close button has the reject role, so it ends the dialog the same way as Escape.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Installing the layout on the dialog makes it the parent of the widgets created above without
    // one; they are deleted with it.
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(text, 1);
    layout->addWidget(buttons);
}

CertificateView::~CertificateView() = default;

QString CertificateView::localTime(const QDateTime &utc)
{
    // An invalid time, left by a date that could not be read, shows as an empty value. At UTC+3,
    // 10:00:00 UTC shows as 13:00:00.
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))
                         : QString();
}

} // namespace orvalen::plugin::cryptui
