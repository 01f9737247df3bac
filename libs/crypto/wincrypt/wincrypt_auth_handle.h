#pragma once

#include "ui/auth_handle.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace orvalen::plugin::wincrypt {

class Certificate;

/// The password prompt of a key container for the PIN dialog: each secret the user types is
/// set on the open key context of the container; the context, not this object, keeps it.
/// A container allows three attempts. Made on the worker that opens the key; the dialog
/// calls it on the GUI thread while that worker waits.
class WincryptAuthHandle final : public ui::AuthHandle
{
public:
    /// `certificate` and `provider` are not owned and outlive the handle. An empty `name`
    /// is the certificate's container; a name that is an existing file shows as its file name.
    WincryptAuthHandle(const boost::weak_ptr<Session> &session,
                       Certificate *certificate,
                       const ::HCRYPTPROV *provider,
                       std::string name);

    WincryptAuthHandle(const WincryptAuthHandle &) = delete;
    WincryptAuthHandle &operator=(const WincryptAuthHandle &) = delete;

    boost::weak_ptr<Session> session() override { return session_; }

    void login(const std::string &secret) override;

    int status() override { return status_; }

    std::string category() override { return "category_csp"; }

    std::string id() override;

    std::wstring prompt() override;

    std::wstring errorText() override;

    std::wstring rememberText() override;

    std::wstring caption() override;

    boost::optional<int> maxAttempts() override { return kMaxAttempts; }

    bool isLocked() override { return false; }

    bool attemptsExhausted() override;

    /// Whether this program asks the password: not for the providers that ask it themselves
    /// (Signal-COM). Whether the key needs a password at all is found by trying it silently
    /// first (the private key and the installation do).
    bool needsPassword() const;

    enum Flag : unsigned {
        Accepted = 1,
        WrongPassword = 4,
        LastAttempt = 8,
    };

private:
    static constexpr int kMaxAttempts = 3;

    boost::weak_ptr<Session> session_;
    Certificate *certificate_;
    const ::HCRYPTPROV *provider_;
    std::string name_;
    int status_ = 1;
    unsigned flags_ = Accepted;
    int failedAttempts_ = 0;
};

} // namespace orvalen::plugin::wincrypt
