#pragma once

#include "crypto/crypto_core/forward.h"
#include "wincrypt/wincrypt_types.h"

#include <functional>
#include <string>

namespace orvalen::plugin {

/// Owns one handle of an outside library: `creator` fills `value` once at construction,
/// `deleter` releases a non-zero `value` at destruction (also when an exception passes).
/// Code that calls a creating function itself writes the new handle straight into `value`.
template <class T, class F = std::function<void(T &)>>
class scoped_handle
{
public:
    /// Stores both functions and runs the creator on a zero value. When the creator throws,
    /// no object exists and the deleter never runs.
    scoped_handle(F creator, F deleter)
        : value(T())
        , creator(std::move(creator))
        , deleter(std::move(deleter))
    {
        if (this->creator) {
            this->creator(value);
        }
    }

    virtual ~scoped_handle()
    {
        if (value != T() && deleter) {
            try {
                deleter(value);
            } catch (...) {
                // A release that fails cannot be helped here; the handle is gone either way.
            }
        }
    }

    scoped_handle(const scoped_handle &) = delete;
    scoped_handle &operator=(const scoped_handle &) = delete;

    /// Whether the creator ran and left no handle: the acquisition failed.
    bool failed() const { return creator && value == T(); }

    T value;
    F creator;
    F deleter;
};

} // namespace orvalen::plugin

namespace orvalen::plugin::wincrypt {

/// A CSP context. The acquiring constructors never throw for a refused context: they log
/// one warning, leave `value` 0 and report the Windows error through `reason`.
class HCRYPTPROV final : public scoped_handle<unsigned long>
{
public:
    /// Acquires a context of the named provider for `container` (empty: none named).
    /// Throws CryptoException 30030 for an empty provider name. `reason`, when given,
    /// receives the thread's last error right after the acquisition, also after a success.
    HCRYPTPROV(const std::wstring &providerName,
               const std::wstring &container,
               DWORD type,
               DWORD flags,
               DWORD *reason);

    /// The same for a provider object: its name, type and bound container (when it has one).
    HCRYPTPROV(const crypto::IProvider &provider, DWORD flags, DWORD *reason);

    /// Wraps a context that somebody else releases.
    explicit HCRYPTPROV(unsigned long existing);

    /// An empty owning handle; the caller writes a context it must release into `value`.
    HCRYPTPROV();
};

/// A key handle, destroyed with CryptDestroyKey.
class HCRYPTKEY final : public scoped_handle<unsigned long>
{
public:
    HCRYPTKEY();
};

/// A hash object, destroyed with CryptDestroyHash.
class HCRYPTHASH final : public scoped_handle<unsigned long>
{
public:
    HCRYPTHASH();
};

/// A cryptographic message, closed with CryptMsgClose.
class HCRYPTMSG final : public scoped_handle<void *>
{
public:
    HCRYPTMSG();
};

/// A certificate store opened by `opener`, closed with CertCloseStore.
class HCERTSTORE final : public scoped_handle<void *>
{
public:
    explicit HCERTSTORE(std::function<void(void *&)> opener);
};

} // namespace orvalen::plugin::wincrypt
