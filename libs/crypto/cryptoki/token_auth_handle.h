#pragma once

#include "crypto/cryptoki/pkcs11.h"
#include "shared/export.h"
#include "ui/auth_handle.h"

namespace orvalen::plugin::cryptoki {

struct Device;

/// Asks for the user PIN of the token in the PIN dialog and logs the open session in; true
/// when the token accepted a PIN. The dialog's exceptions (cancelled, locked, the token state
/// unreadable) pass through. Not on the GUI thread; `device` must outlive the call.
PLUGIN_EXPORT bool authenticate(const Device &device, CK_SESSION_HANDLE sessionHandle);

/// The secret prompt of a token's user PIN. Each attempt is one `C_Login` on the given
/// session, after which the token's own PIN state (final try, locked) is read again. An
/// empty PIN is a wrong one without a library call, unless the token has a protected
/// authentication path (its own PIN pad); a locked token is never asked again through this
/// handle. Runs on the GUI thread inside the PIN dialog.
class PLUGIN_EXPORT TokenAuthHandle final : public ui::AuthHandle
{
public:
    enum State : unsigned {
        WrongPin = 0x04,
        FinalTry = 0x08,
        Locked = 0x20,
    };

    TokenAuthHandle(const Device &device, CK_SESSION_HANDLE sessionHandle);

    boost::weak_ptr<Session> session() override;
    /// A result other than acceptance or a rejected PIN raises `CryptokiException`; an
    /// unreadable token state raises `CryptoException` 30017.
    void login(const std::string &secret) override;
    int status() override;
    std::string category() override;
    std::string id() override;
    std::wstring prompt() override;
    std::wstring errorText() override;
    std::wstring rememberText() override;
    std::wstring caption() override;

    boost::optional<int> maxAttempts() override { return boost::none; }

    bool isLocked() override { return (stateFlags & Locked) != 0; }

    bool attemptsExhausted() override { return false; }

    CK_RV lastResult() const { return lastResult_; }

private:
    /// The token information; 30017 when it cannot be read.
    CK_TOKEN_INFO tokenInfo() const;
    void updateStates();

    const Device &device;
    const CK_SESSION_HANDLE sessionHandle;
    CK_RV lastResult_ = CKR_USER_NOT_LOGGED_IN;
    unsigned stateFlags = 0;
};

} // namespace orvalen::plugin::cryptoki
