/*
 * Logs the user in to one token session through the PIN dialog. authenticate() wraps the device
 * and session in a handle, passes it to the dialog and takes a result of 0 as success. login()
 * keeps the library's answer in lastResult_, then updateStates() joins it with freshly read token
 * flags into stateFlags. status() answers from the first and errorText() from the second, so a new
 * result has to pass through updateStates() before the text matches it.
 */
#include "crypto/cryptoki/token_auth_handle.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/token_session.h"
#include "session/itoken.h"
#include "shared/encoding.h"
#include "shared/secret.h"
#include "ui/gui_registry.h"
#include "ui/show_pin_dialog.h"

#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

#include <cstring>
#include <memory>
#include <string_view>

namespace orvalen::plugin::cryptoki {

namespace {

/// The own edition's warning picture before the final-try and locked lines.
constexpr const wchar_t *warningPicture =
    L"iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/"
    L"9hAAAAWUlEQVR42mNgoCX4sEDkPwhTpJlsQygyAF0zyYbANGhoaIAxSQYg"
    L"24huAFGGUGQAup+"
    L"xGYDXEIoMwBXyRMcINkW4XIBhAC5b8BmAYgipzkcxgFzNFGU0ZAAARgo74lVpZeIAAAAASUVORK5CYII=";

/// The model whose library takes an empty PIN for a login attempt of its own.
constexpr const char *emptyPinRefusingModel = "ESMARTToken GOST";

bool accepted(CK_RV rv)
{
    // PKCS#11 shares the login state among an application's sessions with a token, so an earlier
    // login through another session counts as success.
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

/// The results by which a token refuses a PIN; any other failure is the token's own.
bool rejectsPin(CK_RV rv)
{
    // CKR_USER_NOT_LOGGED_IN is kept as a result, not raised; updateStates() then leaves WrongPin
    // unset for it, while status() still gives 1.
    return rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID
           || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_LOCKED || rv == CKR_PIN_EXPIRED;
}

boost::shared_ptr<ICryptoki> libraryOf(const Device &device)
{
    // A device without a token and a token without a library both end in 30017, so callers may use
    // the result without a null check.
    const auto library = device.token ? device.token->cryptoki() : nullptr;
    if (!library) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30017));
    }
    return library;
}

} // namespace

// The session stays the caller's: nothing here closes it or logs out.
bool authenticate(const Device &device, CK_SESSION_HANDLE sessionHandle)
{
    return ui::showPinDialog(std::make_shared<TokenAuthHandle>(device, sessionHandle)) == 0;
}

TokenAuthHandle::TokenAuthHandle(const Device &device, CK_SESSION_HANDLE sessionHandle)
    : device(device)
    , sessionHandle(sessionHandle)
{}

boost::weak_ptr<Session> TokenAuthHandle::session()
{
    return device.token ? const_cast<module::IToken *>(device.token)->session()
                        : boost::weak_ptr<Session>();
}

CK_TOKEN_INFO TokenAuthHandle::tokenInfo() const
{
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    // The library's own error code is replaced by 30017, which also leaves login() this way, since
    // updateStates() reads the token info.
    if (libraryOf(device)->getTokenInfo(device.slot, &info) != CKR_OK) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30017));
    }
    return info;
}

void TokenAuthHandle::login(const std::string &secret)
{
    // While locked, no attempt is made and lastResult_ keeps its value, but the states are still
    // read again below.
    if (!isLocked()) {
        bool callLibrary = true;
        if (secret.empty()) {
            // An empty PIN counts as a wrong one without spending a try, except on a token
            // that reads its PIN from its own pad.
            const bool protectedPath =
                device.model != emptyPinRefusingModel
                && (tokenInfo().flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
            // For example, an empty PIN on a token with no PIN pad stores CKR_PIN_INCORRECT, so
            // WrongPin is set and status() gives 1.
            if (!protectedPath) {
                lastResult_ = CKR_PIN_INCORRECT;
                callLibrary = false;
            }
        }
        if (callLibrary) {
            const auto library = libraryOf(device);
            // The library's copy of the PIN, overwritten on every way out.
            Secret pin(std::string_view{secret});
            // A null PIN of length 0 is how PKCS#11 asks the token to use its own PIN pad.
            const CK_RV rv =
                library->login(sessionHandle,
                               CKU_USER,
                               pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR *>(pin.data()),
                               static_cast<CK_ULONG>(pin.size()));
            // Raised before lastResult_ is assigned, so a token failure leaves the previous result
            // and states in place.
            if (!accepted(rv) && !rejectsPin(rv)) {
                raiseUnlessOk(rv);
            }
            lastResult_ = rv;
        }
    }
    // Must follow the attempt, which may itself have changed the token's final-try or locked flag.
    updateStates();
}

void TokenAuthHandle::updateStates()
{
    const CK_TOKEN_INFO info = tokenInfo();
    unsigned flags = 0;
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        flags |= Locked;
    }
    if ((info.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        flags |= FinalTry;
    }
    if (!accepted(lastResult_) && lastResult_ != CKR_USER_NOT_LOGGED_IN) {
        flags |= WrongPin;
    }
    // Replaced as a whole, so no bit of an earlier attempt lingers.
    stateFlags = flags;
}

int TokenAuthHandle::status()
{
    return accepted(lastResult_) ? 0 : 1;
}

std::string TokenAuthHandle::category()
{
    return "category_token";
}

std::string TokenAuthHandle::id()
{
    return device.id;
}

std::wstring TokenAuthHandle::caption()
{
    const auto &edition = ui::GuiRegistry::instance().impl();
    // The edition's text must take exactly two arguments, model then serial, as boost::format
    // throws by default on any other number.
    return utf8ToWide((boost::format(edition.tokenCaption()) % device.model % device.serial).str());
}

std::wstring TokenAuthHandle::prompt()
{
    const auto &edition = ui::GuiRegistry::instance().impl();
    return utf8ToWide((boost::format(edition.pinPrompt()) % wideToUtf8(caption())).str());
}

std::wstring TokenAuthHandle::rememberText()
{
    return utf8ToWide(ui::GuiRegistry::instance().impl().rememberPinText());
}

std::wstring TokenAuthHandle::errorText()
{
    if ((stateFlags & (WrongPin | FinalTry | Locked)) == 0) {
        return {};
    }
    const bool portal = ui::isCivoraEdition();
    std::wstring text =
        portal ? L"<html style='color: #E11432;'>" : L"<html style='color: #CF1818;'>";
    if (!portal && (stateFlags & (Locked | FinalTry)) != 0) {
        text += L"<img style='float: left;' src='data:image/png;base64,";
        text += warningPicture;
        text += L"'/>";
    }
    // Locked outranks FinalTry, which outranks WrongPin: with Locked and WrongPin both set, only
    // the locked line is shown.
    if ((stateFlags & Locked) != 0) {
        text += portal ? L" Токен заблокирован. Обратитесь к администратору"
                       : L" Токен заблокирован. Обратитесь к администратору.";
    } else if ((stateFlags & FinalTry) != 0) {
        text += portal ? L" Неверный ПИН-код. Осталась последняя попытка"
                       : L" Неверный ПИН. Осталась последняя попытка ввода ПИНа.";
    } else {
        text += portal ? L" Неверный ПИН-код" : L" Неверный ПИН.";
    }
    text += L"</html>";
    return text;
}

} // namespace orvalen::plugin::cryptoki
