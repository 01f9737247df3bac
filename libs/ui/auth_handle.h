#pragma once

#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace orvalen::plugin {

class Session;

namespace ui {

/// A secured object whose secret the user is asked for (a token's user PIN, a key
/// container's password). The PIN dialog never checks a secret itself: it hands each one to
/// `login` and shows what the handle reports. Every call runs on the GUI thread.
class AuthHandle
{
public:
    virtual ~AuthHandle() = default;

    /// The session whose remembered-secret cache serves this object; may have expired.
    virtual boost::weak_ptr<Session> session() = 0;

    /// One attempt with the UTF-8 `secret`; afterwards `status`, `errorText`, `isLocked` and
    /// `attemptsExhausted` describe its outcome. A wrong secret is no exception; an exception
    /// means the back end itself failed.
    virtual void login(const std::string &secret) = 0;

    /// 0 when the last attempt was accepted (or no secret is needed any more); non-zero
    /// otherwise, also before the first attempt.
    virtual int status() = 0;

    /// The kind of object, "category_token" or "category_csp"; with `id` it keys the
    /// remembered secret.
    virtual std::string category() = 0;

    /// The object's identity, the same across requests.
    virtual std::string id() = 0;

    /// The text above the input field; may hold a line break.
    virtual std::wstring prompt() = 0;

    /// An HTML fragment (beginning with "<html") on the last failure or the locked state;
    /// empty when there is nothing to report.
    virtual std::wstring errorText() = 0;

    /// The label of the remember box.
    virtual std::wstring rememberText() = 0;

    /// The display name of the object.
    virtual std::wstring caption() = 0;

    /// The number of failed attempts allowed, or none.
    virtual boost::optional<int> maxAttempts() = 0;

    /// The secret is blocked: no attempt can succeed.
    virtual bool isLocked() = 0;

    /// The allowed failed attempts are used up.
    virtual bool attemptsExhausted() = 0;
};

} // namespace ui

} // namespace orvalen::plugin
