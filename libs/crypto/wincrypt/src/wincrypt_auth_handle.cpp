/*
 * Passes a typed password to the CryptoAPI provider of a key container and supplies the dialog
 * texts around it. The constructor settles the name to show, which caption() and prompt() use.
 * login() leaves its outcome in flags_, status_ and failedAttempts_, so errorText() and
 * attemptsExhausted() are to be asked after it. The certificate and the provider handle are kept
 * as raw pointers and read later, so both must outlive this object.
 */
#include "crypto/wincrypt/wincrypt_auth_handle.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/encoding.h"
#include "shared/secret.h"
#include "ui/gui_registry.h"
#include "winapi/code_page.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>
#include <boost/throw_exception.hpp>

#include <exception>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kSignalComVendor = 5;
constexpr int kPrivateKeyNotFound = 30001;

// A 16x16 warning sign shown before the last-attempt text.
constexpr const wchar_t *kAttentionIcon =
    L"iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAOUlEQVR42mNgoDY4LyHxHx+mSDNeQ7AphAGChuCyCZ8B"
    L"KIaMGkBDA4hODxS7gOKERJWkTJXMRA4AAGmDepQC3mXyAAAAAElFTkSuQmCC";

bool portalEdition()
{
    try {
        return ui::isCivoraEdition();
    } catch (const std::exception &error) {
        // errorText() needs the edition only for its colour and icon, so a failure here is logged
        // and answered with false instead of costing the user the error text.
        BOOST_LOG_TRIVIAL(warning) << "wincrypt: The edition is unknown: " << error.what();
        return false;
    }
}

} // namespace

WincryptAuthHandle::WincryptAuthHandle(const boost::weak_ptr<Session> &session,
                                       Certificate *certificate,
                                       const ::HCRYPTPROV *provider,
                                       std::string name)
    : session_(session)
    , certificate_(certificate)
    , provider_(provider)
    , name_(std::move(name))
{
    if (name_.empty() && certificate_ != nullptr) {
        if (const auto container = certificate_->container()) {
            name_ = wideToUtf8(*container);
        }
    }
    // Only a name that is an existing file is shortened, for example C:/keys/user.key to user.key;
    // other container names stay whole. With the error_code overload a path that can't be examined
    // gives false, not an exception.
    if (!name_.empty()) {
        const boost::filesystem::path path(name_);
        boost::system::error_code error;
        if (boost::filesystem::is_regular_file(path, error)) {
            name_ = path.filename().string();
        }
    }
}

void WincryptAuthHandle::login(const std::string &secret)
{
    flags_ = 0;
    // The providers take ANSI (Windows-1251) text, zero-terminated: converted straight into a
    // secret's buffer (its unused end stays zero), which is overwritten when it goes.
    Secret text = Secret::ofSize(secret.size());
    // The UTF-8 length is enough room, since a Windows-1251 character takes one byte and a UTF-8
    // one at least one: six Cyrillic letters shrink from 12 bytes to 6.
    winapi::utf8ToCp1251(secret, text.data());
    const auto *bytes = reinterpret_cast<const BYTE *>(text.data());
    // Both calls must succeed. The && stops at the first refusal, so the error read next belongs
    // to the call that was refused.
    const bool accepted = provider_ != nullptr
                          && CryptSetProvParam(*provider_, PP_KEYEXCHANGE_PIN, bytes, 0)
                          && CryptSetProvParam(*provider_, PP_KEYEXCHANGE_PIN, bytes, 1);
    const DWORD refusal = accepted ? 0 : GetLastError();
    // The password opened a key that is not the certificate's: no other password would do
    // better, and that key never signs.
    if (refusal == NTE_BAD_PUBLIC_KEY) {
        // Thrown before the counter moves, so this refusal uses up none of the attempts.
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
    }
    if (accepted) {
        status_ = 0;
        flags_ |= Accepted;
    } else {
        status_ = 2;
        flags_ |= WrongPassword;
        ++failedAttempts_;
        // One attempt left: the dialog warns that it is the last one.
        if (failedAttempts_ == kMaxAttempts - 1) {
            flags_ |= LastAttempt;
        }
    }
}

std::string WincryptAuthHandle::id()
{
    return certificate_ != nullptr ? certificate_->serialNumber() : std::string();
}

std::wstring WincryptAuthHandle::prompt()
{
    return (boost::wformat(L"Введите пароль для доступа к ключевому контейнеру:\n%1%") % caption())
        .str();
}

std::wstring WincryptAuthHandle::errorText()
{
    // login() sets LastAttempt only next to WrongPassword and clears both when it starts, so an
    // accepted password leaves no text here.
    if ((flags_ & (WrongPassword | LastAttempt)) == 0) {
        return {};
    }
    std::wstring text;
    if (portalEdition()) {
        text = L"<html style='color: #E11432;'>";
    } else {
        text = L"<html style='color: #CF1818;'>";
        if ((flags_ & LastAttempt) != 0) {
            text += L"<img style='float: left;' src='data:image/png;base64,";
            text += kAttentionIcon;
            text += L"'/>";
        }
    }
    text += (flags_ & LastAttempt) != 0 ? L" Неверный пароль. Осталась последняя попытка"
                                        : L" Неверный пароль";
    text += L"</html>";
    return text;
}

std::wstring WincryptAuthHandle::rememberText()
{
    return L"Запомнить пароль к контейнеру на сеанс работы";
}

std::wstring WincryptAuthHandle::caption()
{
    return utf8ToWide(name_);
}

bool WincryptAuthHandle::attemptsExhausted()
{
    const auto limit = maxAttempts();
    return !limit || failedAttempts_ >= *limit;
}

bool WincryptAuthHandle::needsPassword() const
{
    if (provider_ == nullptr || *provider_ == 0) {
        return false;
    }
    // A provider that the registry doesn't know falls through to true, so the password is asked
    // for; false is kept for a missing handle and for one vendor.
    const std::string name = CryptGetProvParamEx(*provider_, PP_NAME);
    if (const auto info = crypto::CryptoRegistry::providerInfo(name)) {
        if (info->vendor == kSignalComVendor) {
            return false;
        }
    }
    return true;
}

} // namespace orvalen::plugin::wincrypt
