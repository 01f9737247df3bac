/*
 * Ties CryptoAPI handles to callbacks given to the scoped_handle base: one fills the value, the
 * other gives it back. The key, hash and message types start with an empty opener, and their users
 * write the handle into value themselves, as usableSilently does with CryptCreateHash. A provider
 * context is instead acquired by name, or borrowed from a caller who keeps it.
 */
#include "crypto/wincrypt/scoped_handle.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/encoding.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kNoProviderName = 30030;

using ProvCallback = std::function<void(unsigned long &)>;

// The names are copied into the callback, but reason is kept as a bare pointer and must stay valid
// until the callback has run.
ProvCallback acquirer(const std::wstring &providerName,
                      const std::wstring &container,
                      DWORD type,
                      DWORD flags,
                      DWORD *reason)
{
    return [providerName, container, type, flags, reason](unsigned long &value) {
        if (providerName.empty()) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoProviderName));
        }
        // An empty container goes in as null, which CryptoAPI does not treat as a container's
        // name.
        const BOOL acquired = CryptAcquireContextW(&value,
                                                   container.empty() ? nullptr : container.c_str(),
                                                   providerName.c_str(),
                                                   type,
                                                   flags);
        // The error is read before the logging below, whose own system calls could replace it.
        const DWORD error = GetLastError();
        if (!acquired) {
            value = 0;
            BOOST_LOG_TRIVIAL(warning)
                << "wincrypt: acquire context failed"
                << ", provider: " << wideToUtf8(providerName) << ", reason: " << error;
        }
        // It is written after a success too, so it has a meaning only when value is 0.
        if (reason != nullptr) {
            *reason = error;
        }
    };
}

ProvCallback contextReleaser()
{
    return [](unsigned long &value) { CryptReleaseContext(value); };
}

} // namespace

HCRYPTPROV::HCRYPTPROV(const std::wstring &providerName,
                       const std::wstring &container,
                       DWORD type,
                       DWORD flags,
                       DWORD *reason)
    : scoped_handle(acquirer(providerName, container, type, flags, reason), contextReleaser())
{}

HCRYPTPROV::HCRYPTPROV(const crypto::IProvider &provider, DWORD flags, DWORD *reason)
    : HCRYPTPROV(provider.name(),
                 provider.boundContainer().value_or(std::wstring()),
                 static_cast<DWORD>(provider.type()),
                 flags,
                 reason)
{}

// With no releaser given, the context remains the caller's to release.
HCRYPTPROV::HCRYPTPROV(unsigned long existing)
    : scoped_handle([existing](unsigned long &value) { value = existing; }, ProvCallback())
{}

HCRYPTPROV::HCRYPTPROV()
    : scoped_handle(ProvCallback(), contextReleaser())
{}

HCRYPTKEY::HCRYPTKEY()
    : scoped_handle(ProvCallback(), [](unsigned long &value) { CryptDestroyKey(value); })
{}

HCRYPTHASH::HCRYPTHASH()
    : scoped_handle(ProvCallback(), [](unsigned long &value) { CryptDestroyHash(value); })
{}

HCRYPTMSG::HCRYPTMSG()
    : scoped_handle(std::function<void(void *&)>(), [](void *&value) { CryptMsgClose(value); })
{}

HCERTSTORE::HCERTSTORE(std::function<void(void *&)> opener)
    : scoped_handle(std::move(opener), [](void *&value) { CertCloseStore(value); })
{}

} // namespace orvalen::plugin::wincrypt
