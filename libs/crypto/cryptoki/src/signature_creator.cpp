/*
 * Signs a stream as CMS with a key pair reached through a token session. The shared
 * `binary::Creator` checks the certificate, logs in, has the engine wrap the pair as an OpenSSL
 * key and passes that to `ssl::sign`; the attached and detached creators only supply different
 * flags. Clean-up follows from the order of declaration in the call operator: the wrapped key goes
 * first, then the engine, the login and the session.
 */
#include "crypto/cryptoki/signature_creator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/der_serial_number.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/key_match.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/ssl/certificate.h"
#include "crypto/ssl/engine.h"
#include "crypto/ssl/sign.h"
#include "crypto/ssl/ssl_exception.h"
#include "engine_keys.h"
#include "session/itoken.h"

#include <boost/throw_exception.hpp>

#include <openssl/cms.h>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kContainerNotFound = 30005;
constexpr int kCertificateNotInStore = 30019;
constexpr int kNoDigitalSignature = 30029;
constexpr int kEngineLoadFailed = 50003;
constexpr std::uint16_t kDigitalSignatureUsage = 0x80;
constexpr unsigned kAttachedFlags = CMS_STREAM | CMS_NOSMIMECAP | CMS_BINARY;
constexpr unsigned kDetachedFlags = CMS_STREAM | CMS_NOSMIMECAP | CMS_DETACHED;

/// The engine's session wrapper and key, released key first.
class WrappedKey final
{
public:
    // The engine may return null here; the constructor does not throw, and the caller checks
    // `wrapper` before using it.
    WrappedKey(const EngineKeys &engine, CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session)
        : engine(engine)
        , wrapper(engine.wrapSession(functions, session, 0, 0))
    {}

    ~WrappedKey()
    {
        // `EVP_PKEY_free` accepts null, so a key that was never made needs no test.
        EVP_PKEY_free(key);
        if (wrapper != nullptr) {
            engine.freeSession(wrapper);
        }
    }

    // A copy would release the same key and session wrapper a second time.
    WrappedKey(const WrappedKey &) = delete;
    WrappedKey &operator=(const WrappedKey &) = delete;

    const EngineKeys &engine;
    rt_eng_p11_session *wrapper;
    EVP_PKEY *key = nullptr;
};

} // namespace

Creator::Creator(boost::shared_ptr<Device> device,
                 unsigned flags,
                 std::vector<crypto::SignedAttribute> attributes)
    : device(std::move(device))
    , flags(flags)
    , attributes(std::move(attributes))
{}

namespace binary {

std::unique_ptr<std::stringstream>
Creator::operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &input) const
{
    const auto library = deviceLibrary(device.get());
    const auto serialBytes = derSerialNumber(*certificate);
    const std::string serial(serialBytes.begin(), serialBytes.end());
    static const CK_ULONG certificateClass = CKO_CERTIFICATE;

    TokenSession session(library, device->slot);
    const auto found = session.find(
        {classAttribute(certificateClass), bytesAttribute(CKA_SERIAL_NUMBER, serial)});
    // The search has already run, but its result is judged after the key usage: a certificate that
    // fails both checks is reported with 30029, not 30019.
    const auto usage = certificate->keyUsage();
    // Tests one bit: a usage of 0xC0 passes, 0x40 does not. A certificate that states no usage is
    // refused too.
    if (!usage || (*usage & kDigitalSignatureUsage) == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoDigitalSignature));
    }
    if (found.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kCertificateNotInStore));
    }
    const CK_SESSION_HANDLE handle = session.handle();
    // Set up before the login, so that a failure in any later step still logs out. It refers to
    // `library`, which is declared earlier and therefore outlives it.
    ResourceCleaner logout([&library, handle] { library->logout(handle); });
    const ssl::Certificate signer(certificate->encoded());
    const TokenKeyPair keys =
        loginAndFindKeyPair(*device, session, signer.x509(), kContainerNotFound);

    // Declared before `wrapped`, so the engine object is still there when the key made through it
    // is released.
    const ssl::ENGINE engine;
    const EngineKeys &engineKeys = EngineKeys::get();
    WrappedKey wrapped(engineKeys, library->functions(), handle);
    if (wrapped.wrapper != nullptr) {
        wrapped.key = engineKeys.wrapKeyPair(wrapped.wrapper, keys.privateKey, keys.publicKey);
    }
    // Covers both failures, a session that could not be wrapped and a key pair that could not.
    if (wrapped.key == nullptr) {
        BOOST_THROW_EXCEPTION(ssl::exception::withLastError(kEngineLoadFailed));
    }
    try {
        // The CMS_DETACHED bit alone selects the mode here.
        return ssl::sign(input, wrapped.key, signer.x509(),
                         (flags & CMS_DETACHED) != 0 ? ssl::Detached : ssl::Attached, attributes);
    } catch (const ssl::exception::SslException &) {
        // A token call that failed inside the engine is reported with the token's result.
        const CK_RV failed = engineKeys.sessionResult(wrapped.wrapper);
        // The result is read while the wrapper still exists. CKR_OK means that the token did not
        // cause the failure, so the original exception goes on unchanged.
        if (failed != CKR_OK) {
            BOOST_THROW_EXCEPTION(exception::CryptokiException(errorCode(failed)));
        }
        throw;
    }
}

attached::Creator::Creator(boost::shared_ptr<Device> device,
                           std::vector<crypto::SignedAttribute> attributes)
    : binary::Creator(std::move(device), kAttachedFlags, std::move(attributes))
{}

detached::Creator::Creator(boost::shared_ptr<Device> device,
                           std::vector<crypto::SignedAttribute> attributes)
    : binary::Creator(std::move(device), kDetachedFlags, std::move(attributes))
{}

} // namespace binary

} // namespace orvalen::plugin::cryptoki
