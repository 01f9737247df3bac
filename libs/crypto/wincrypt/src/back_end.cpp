/*
 * Plugs the CryptoAPI classes into the crypto core. Registration first hands over the reader and
 * formatter of Windows error codes, then fills a table of lambdas that make the objects on demand,
 * and passes that table to `BackEnds`. The session to work with is kept in globals behind a mutex,
 * apart from the table, and can be replaced without registering again.
 */
#include "crypto/wincrypt/back_end.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/windows_error.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/csr_creator.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/registry_certificate_store.h"
#include "crypto/wincrypt/signature_factory.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "session/session.h"
#include "shared/encoding.h"

#include <boost/make_shared.hpp>

#include <mutex>

namespace orvalen::plugin::wincrypt {

namespace {

/// The system's text of a Windows error code, read through the checked wrappers.
std::string formatMessage(unsigned long code)
{
    LPSTR buffer = nullptr;
    const DWORD count = FormatMessageA(static_cast<DWORD>(code), &buffer);
    std::string text;
    if (count != 0 && buffer != nullptr) {
        text.assign(buffer, count);
    }
    // Tested apart from `count`, so a buffer that comes back with a zero count is released too.
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return text;
}

/// The session named by `useSession`.
std::mutex sessionMutex;
// Held weakly: registration doesn't keep the session alive, so a caller may get an expired
// pointer.
boost::weak_ptr<Session> registeredSession;
// Needed because an empty pointer can also be a given one: after `useSession({})` the answer is
// that empty pointer, not `Session::instance()`.
bool sessionGiven = false;

} // namespace

boost::weak_ptr<Session> backEndSession()
{
    {
        // The inner block ends the lock before `Session::instance()` runs, so that call is never
        // made under this mutex.
        std::lock_guard<std::mutex> lock(sessionMutex);
        if (sessionGiven) {
            return registeredSession;
        }
    }
    return Session::instance();
}

void useSession(const boost::weak_ptr<Session> &session)
{
    std::lock_guard<std::mutex> lock(sessionMutex);
    registeredSession = session;
    sessionGiven = true;
}

void registerBackEnd(const boost::weak_ptr<Session> &session)
{
    // Stored before the table is published, so that a key made through it finds this session.
    useSession(session);
    registerBackEnd();
}

void registerBackEnd()
{
    // The last error is kept per thread, so the reader must run on the thread whose call failed,
    // before another call overwrites it.
    crypto::exception::detail::setWindowsErrorSource(
        {[] { return static_cast<unsigned long>(GetLastError()); }, formatMessage});

    crypto::CryptoApiBackEnd backEnd;
    backEnd.provider =
        [](int type,
           const std::wstring &name,
           const boost::optional<std::wstring> &container) -> boost::shared_ptr<crypto::IProvider> {
        return boost::make_shared<Provider>(type, name, container);
    };
    backEnd.installedProviders = [](const boost::weak_ptr<Session> &) {
        // A copy of the process's first enumeration, in order of type and then name; the session
        // is ignored.
        const auto installed = installedProviders();
        return std::vector<boost::shared_ptr<crypto::IProvider>>(installed.begin(),
                                                                 installed.end());
    };
    backEnd.certificate = [](const std::string &data,
                             const boost::optional<crypto::ICertificate::Format> &format)
        -> boost::shared_ptr<crypto::ICertificate> {
        return format ? boost::make_shared<Certificate>(data, *format)
                      : boost::make_shared<Certificate>(data);
    };
    backEnd.registryStore = [](const std::string &name,
                               int type) -> boost::shared_ptr<crypto::ICertificateStore> {
        return boost::make_shared<RegistryCertificateStore>(name, type);
    };
    backEnd.providerStore = [](const boost::shared_ptr<crypto::IProvider> &provider)
        -> boost::shared_ptr<crypto::ICertificateStore> {
        return boost::make_shared<ProviderCertificateStore>(provider);
    };
    backEnd.privateKey = [](const boost::shared_ptr<crypto::ICertificate> &certificate)
        -> boost::shared_ptr<crypto::IPrivateKey> {
        // The key is acquired right here, so this call can prompt for a password and throw.
        return boost::make_shared<PrivateKey>(certificate);
    };
    backEnd.signatureFactory =
        [](const std::string &type) -> std::unique_ptr<crypto::SignatureFactory> {
        return std::make_unique<SignatureFactory>(type);
    };
    backEnd.setFriendlyName = [](crypto::ICertificate &certificate, boost::string_view name) {
        // Null for a certificate of another back end, which then answers false before `context()`
        // is touched.
        const Certificate *own = certificate.asWincrypt();
        return own != nullptr && tools::setFriendlyName(own->context(), name);
    };
    backEnd.csrCreator = []() -> boost::shared_ptr<crypto::ICsrCreator> {
        return boost::make_shared<CsrCreator>();
    };
    backEnd.deleteContainer = [](const crypto::IProvider &provider, const std::string &container) {
        deleteContainer(
            provider.name(), utf8ToWide(container), static_cast<DWORD>(provider.type()));
    };
    crypto::BackEnds::setCryptoApi(std::move(backEnd));
}

} // namespace orvalen::plugin::wincrypt
