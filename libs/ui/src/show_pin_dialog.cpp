#include "ui/show_pin_dialog.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "shared/exception.h"
#include "ui/auth_handle.h"
#include "ui/person_available.h"
#include "ui/pin_dialog.h"
#include "ui/remembered_secrets.h"
#include "ui/ui_agent.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::ui {

namespace {

using PinAgent = qt::UiAgent<PinDialog, std::shared_ptr<AuthHandle>>;

template <class E>
std::exception_ptr raised(const E &error)
{
    try {
        BOOST_THROW_EXCEPTION(error);
    } catch (...) {
        return std::current_exception();
    }
}

// Why a PIN dialog that was not accepted ended: a locked secret first, then used-up
// attempts, else the user cancelled.
std::exception_ptr rejection(AuthHandle &handle)
{
    if (handle.isLocked()) {
        return raised(crypto::exception::CryptoException(30052));
    }
    if (handle.attemptsExhausted()) {
        return raised(crypto::exception::CryptoException(30053));
    }
    return raised(exception::ApplicationException(20003));
}

} // namespace

template <>
bool PinAgent::runDialog()
{
    // Without a widget application no window can be made, but the remembered secret can
    // still be tried.
    std::unique_ptr<PinDialog> dialog;
    if (widgetsAvailable()) {
        dialog = std::make_unique<PinDialog>(params);
    } else {
        loginWithRememberedSecret(*params);
    }
    if (params->status() == 0) {
        // The remembered secret was accepted: nothing to show.
        outcome->result = QString::number(0);
        return true;
    }
    // A dialog ended by the handle's own failure passes that failure on; making a rejection
    // error for it would also overwrite the process's last error.
    bool finished = false;
    const auto onFinished = [this, &dialog, &finished](int code) {
        finished = true;
        if (code == QDialog::Rejected && !(dialog && dialog->error())) {
            outcome->error = rejection(*params);
        }
        outcome->result = QString::number(params->status());
    };
    if (!dialog || !personAvailable()) {
        BOOST_LOG_TRIVIAL(info) << "ui: nobody can answer the secret prompt, it is cancelled";
        onFinished(QDialog::Rejected);
        return false;
    }
    QObject::connect(dialog.get(), &QDialog::finished, dialog.get(), onFinished);
    const int code = dialog->exec();
    if (dialog->error()) {
        std::rethrow_exception(dialog->error());
    }
    if (!finished) {
        // The loop ended without an answer: the application quitting ends every loop and
        // leaves the window shown; hiding the window ends its loop too.
        BOOST_LOG_TRIVIAL(info)
            << (dialog->isVisible() ? "ui: the application quit while the secret prompt was open"
                                    : "ui: the secret prompt was hidden without an answer");
        outcome->error = raised(exception::ApplicationException(20003));
        return false;
    }
    return code == QDialog::Accepted;
}

int showPinDialog(const std::shared_ptr<AuthHandle> &handle)
{
    if (!handle) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001));
    }
    return PinAgent::run(handle).toInt();
}

} // namespace orvalen::plugin::ui
