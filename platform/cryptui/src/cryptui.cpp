/*
 * Implements the C entry that shows a certificate: it checks the parameters and the thread, reads
 * the fields, then runs the viewer modally. All refusals come before any window is made and go
 * through invalidParameter, which sets the last error and gives FALSE.
 */
#include "cryptui/cryptui.h"

#include "cryptui/certificate_fields.h"
#include "cryptui/certificate_view.h"
#include "wincrypt/wincrypt.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <string_view>

namespace {

BOOL invalidParameter()
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

} // namespace

CRYPTUI_API BOOL CryptUIDlgViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo,
                                            BOOL *pfPropertiesChanged)
{
    using orvalen::plugin::cryptui::CertificateFields;
    using orvalen::plugin::cryptui::CertificateView;
    // Written before the checks, so the caller gets a defined value on a refusal too.
    if (pfPropertiesChanged) {
        *pfPropertiesChanged = FALSE;
    }
    // The size is checked before any later member is read, since a shorter structure may not
    // contain them.
    if (!pCertViewInfo || pCertViewInfo->dwSize < sizeof(CRYPTUI_VIEWCERTIFICATE_STRUCTW)) {
        return invalidParameter();
    }
    const PCCERT_CONTEXT context = pCertViewInfo->pCertContext;
    if (!context || !context->pbCertEncoded || context->cbCertEncoded == 0) {
        return invalidParameter();
    }
    // Widgets live on the GUI thread of a widget application only.
    auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!application || QThread::currentThread() != application->thread()) {
        return invalidParameter();
    }
    CertificateFields fields;
    if (!CertificateFields::read(std::string_view(reinterpret_cast<const char *>(
                                                      context->pbCertEncoded),
                                                  context->cbCertEncoded),
                                 fields)) {
        return invalidParameter();
    }
    QWidget *parent = nullptr;
    if (pCertViewInfo->hwndParent) {
        // find gives null when no widget of this process has that id; the viewer then opens
        // without a parent.
        parent = QWidget::find(
            static_cast<WId>(reinterpret_cast<std::uintptr_t>(pCertViewInfo->hwndParent)));
    }
    const QString title = pCertViewInfo->szTitle
                              ? QString::fromWCharArray(pCertViewInfo->szTitle)
                              : QObject::tr("Certificate");
    // The parent may go while the viewer runs; the viewer then goes with it.
    QPointer<CertificateView> view = new CertificateView(fields, title, parent);
    // Closing must not delete the viewer, because it is deleted below once exec has returned.
    view->setAttribute(Qt::WA_DeleteOnClose, false);
    view->exec();
    // Null if the parent already deleted the viewer, and deleting null does nothing.
    delete view.data();
    return TRUE;
}
