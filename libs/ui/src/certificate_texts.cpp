/*
 * Turns a certificate into display text: one or two owner lines, an HTML form of them, the serial
 * number in hex and the validity period. The owner text runs from the subject fields through
 * ownerLines to ownerHtml. The lines are raw text and are escaped only in ownerHtml. A null
 * certificate gives an empty result.
 */
#include "ui/certificate_texts.h"

#include "shared/encoding.h"
#include "shared/text_tools.h"
#include "ui/gui_registry.h"
#include "ui/text_helpers.h"

#include <QString>

namespace orvalen::plugin::ui {

namespace {

QString field(const crypto::NameFields &fields, const wchar_t *oid)
{
    const auto found = fields.find(oid);
    // A field can be absent or present without a value; both give an empty string.
    if (found == fields.end() || !found->second) {
        return {};
    }
    return QString::fromStdWString(*found->second);
}

QString shortened(const QString &text, bool shorten)
{
    // A text of 65 characters stays whole; one of 70 becomes its first 64 and three dots.
    return shorten && text.size() > 65 ? text.left(64) + QStringLiteral("...") : text;
}

} // namespace

QStringList ownerLines(const boost::shared_ptr<crypto::ICertificate> &certificate, bool shorten)
{
    if (!certificate) {
        return {};
    }
    const crypto::NameFields fields = certificate->subjectFields();
    const QString cn = shortened(field(fields, L"2.5.4.3"), shorten);
    const QString name = shortened(
        field(fields, L"2.5.4.4") + QLatin1Char(' ') + field(fields, L"2.5.4.42"), shorten);
    if (cn.isEmpty()) {
        return {name};
    }
    // With both name fields missing, the join leaves just its single space, so that is the value
    // to test, not an empty string. A name equal to the first line is not repeated.
    if (name == QLatin1String(" ") || name == cn) {
        return {cn};
    }
    return {cn, name};
}

QString ownerHtml(const QStringList &lines)
{
    if (lines.size() == 2) {
        return QStringLiteral("<div style='margin-bottom: 4px;'>") + lines[0].toHtmlEscaped()
               + QStringLiteral("</div><div>") + lines[1].toHtmlEscaped()
               + QStringLiteral("</div>");
    }
    return lines.isEmpty() ? QString() : lines[0].toHtmlEscaped();
}

std::string ownerText(const boost::shared_ptr<crypto::ICertificate> &certificate, bool shorten)
{
    return ownerHtml(ownerLines(certificate, shorten)).toStdString();
}

std::string serialText(const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    if (!certificate) {
        return {};
    }
    return toHex(certificate->serialNumber(), {}, true);
}

std::string validityText(const boost::shared_ptr<crypto::ICertificate> &certificate,
                         const std::string &separator)
{
    if (!certificate) {
        return {};
    }
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm");
    return (toLocalDateTime(certificate->notBefore()).toString(format)
            + QString::fromStdString(separator)
            + toLocalDateTime(certificate->notAfter()).toString(format))
        .toStdString();
}

std::string validityText(const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    static const std::string separator = isCivoraEdition() ? " -\n" : " - ";
    return validityText(certificate, separator);
}

} // namespace orvalen::plugin::ui
