#pragma once

#include "cryptui/certificate_fields.h"

#include <QDialog>

namespace orvalen::plugin::cryptui {

/// The viewer window: the fields in a form (validity in local time) above the decoded text.
/// Every text is plain; Escape or Close ends it.
class CertificateView final : public QDialog
{
    Q_OBJECT

public:
    CertificateView(const CertificateFields &fields, const QString &title, QWidget *parent);
    ~CertificateView() override;

    /// "dd.MM.yyyy hh:mm:ss" of a UTC time in the local time zone.
    static QString localTime(const QDateTime &utc);
};

} // namespace orvalen::plugin::cryptui
