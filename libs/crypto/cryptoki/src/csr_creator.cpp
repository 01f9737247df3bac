/*
 * Creates a key pair on a token and returns a certificate request signed with it. The call
 * operator finds the token library, opens a session, authenticates, checks the mechanism and the
 * container id, generates the pair, and hands both handles to an OpenSSL engine wrapper that signs
 * the request. The mechanism and id checks come before key generation, so a request they refuse
 * leaves no key on the token. Later failures are undone by scope guards, whose order of
 * declaration matters: key removal must run before logout, and logout before the session object
 * goes.
 */
#include "crypto/cryptoki/csr_creator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/csr_params.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/resource_cleaner.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/ssl/csr.h"
#include "crypto/ssl/engine.h"
#include "crypto/ssl/ssl_exception.h"
#include "engine_keys.h"
#include "session/itoken.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kNoDevice = 30011;
constexpr int kNoMechanisms = 30016;
constexpr int kAuthenticationFailed = 30017;
constexpr int kMechanismNotSupported = 30020;
constexpr int kBadRequestParameters = 30041;
constexpr int kNoPublicKey = 30002;
constexpr int kSigningFailed = 50017;

/// The engine's wrapper of the session, released after its key.
class EngineSession final
{
public:
    // `engine` is kept by reference, so the EngineKeys object must outlive this one. The wrapper
    // may come back null, and the caller has to test for that.
    EngineSession(const EngineKeys &engine, CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session)
        : engine(engine)
        , wrapper(engine.wrapSession(functions, session, 0, 0))
    {}

    ~EngineSession()
    {
        // The key goes first because it was made from the wrapper. EVP_PKEY_free accepts null, so
        // a key that was never created needs no test.
        EVP_PKEY_free(key);
        if (wrapper != nullptr) {
            engine.freeSession(wrapper);
        }
    }

    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;

    /// The token's result of a call that failed inside the engine; CKR_OK when none did.
    CK_RV failedCall() const { return wrapper ? engine.sessionResult(wrapper) : CKR_OK; }

    const EngineKeys &engine;
    rt_eng_p11_session *wrapper;
    EVP_PKEY *key = nullptr;
};

/// Whether a key object of the token already has this id.
bool idInUse(const TokenSession &session, const std::string &id)
{
    static const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    static const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    // Certificates with the same id are not looked at, so they do not block a new pair.
    for (const auto *objectClass : {&privateClass, &publicClass}) {
        if (!session.find({classAttribute(*objectClass), bytesAttribute(CKA_ID, id)}).empty()) {
            return true;
        }
    }
    return false;
}

/// The request text for the new pair, signed on the token inside the engine.
std::string signedRequest(const ICryptoki &library,
                          CK_SESSION_HANDLE session,
                          CK_OBJECT_HANDLE publicKey,
                          CK_OBJECT_HANDLE privateKey,
                          const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    // Declared before `wrapped` and so destroyed after it: the engine object is still there while
    // the key and the session wrapper are released.
    const ssl::ENGINE engine;
    const EngineKeys &keys = EngineKeys::get();
    EngineSession wrapped(keys, library.functions(), session);
    if (wrapped.wrapper != nullptr) {
        wrapped.key = keys.wrapKeyPair(wrapped.wrapper, privateKey, publicKey);
    }
    // A null wrapper also ends here, since `key` then keeps its initial null.
    if (wrapped.key == nullptr) {
        BOOST_THROW_EXCEPTION(ssl::exception::withLastError(kSigningFailed));
    }
    try {
        return ssl::createCsr(wrapped.key, params);
    } catch (const ssl::exception::SslException &) {
        // A token call that failed inside the engine is reported with the token's result.
        const CK_RV failed = wrapped.failedCall();
        if (failed != CKR_OK) {
            BOOST_THROW_EXCEPTION(exception::CryptokiException(errorCode(failed)));
        }
        // No token result was recorded, so the SSL error itself goes on to the caller unchanged.
        throw;
    }
}

} // namespace

CsrCreator::~CsrCreator() = default;

boost::shared_ptr<crypto::ICsrCreator::Result>
CsrCreator::operator()(const boost::shared_ptr<crypto::CsrCreatorParams> &params) const
{
    // Missing parameters and, further down, a missing token library give a null result, while a
    // missing device throws; callers must handle both.
    if (!params) {
        return nullptr;
    }
    const auto device = params->provider ? params->provider->device() : nullptr;
    if (!device || device->token == nullptr) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoDevice));
    }
    const auto library = const_cast<module::IToken *>(device->token)->cryptoki();
    if (!library) {
        return nullptr;
    }

    TokenSession session(library, device->slot);
    const CK_SESSION_HANDLE handle = session.handle();
    // Set up before authentication, so logout is also attempted when that fails. It is destroyed
    // before `session`, whose handle it uses.
    const ResourceCleaner logout([&library, handle] { library->logout(handle); });
    if (!authenticate(*device, handle)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAuthenticationFailed));
    }
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    raiseIfFatal(library->mechanismList(device->slot, mechanisms));
    if (mechanisms.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoMechanisms));
    }
    // Validates the request and fills the templates; it also clears `params->exportable`, which
    // the result copies below.
    CsrParams keyParams(params);
    if (std::find(mechanisms.rbegin(), mechanisms.rend(), keyParams.mechanism.mechanism)
        == mechanisms.rend()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kMechanismNotSupported));
    }
    // A new key must not join the keys of another container.
    if (idInUse(session, params->container)) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(
            crypto::exception::CryptoException(kBadRequestParameters), params->container));
    }

    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    // The templates hold pointers into `params` and static data, so the container string must not
    // change before this call. From here on the token holds two new objects with the container
    // name as their id.
    raiseUnlessOk(library->generateKeyPair(handle,
                                           &keyParams.mechanism,
                                           keyParams.publicTemplate.data(),
                                           static_cast<CK_ULONG>(keyParams.publicTemplate.size()),
                                           keyParams.privateTemplate.data(),
                                           static_cast<CK_ULONG>(keyParams.privateTemplate.size()),
                                           &publicKey,
                                           &privateKey));
    // Until the result is made, a failure takes the new keys away (while still logged in).
    bool kept = false;
    // Declared last, so it runs first on the way out, before logout. It captures by reference and
    // thus sees the final value of `kept`.
    const ResourceCleaner rollback([&] {
        if (kept) {
            return;
        }
        BOOST_LOG_TRIVIAL(warning)
            << "cryptoki: csr failed, new key pair removed from container " << params->container;
        if (privateKey != 0) {
            library->destroyObject(handle, privateKey);
        }
        if (publicKey != 0) {
            library->destroyObject(handle, publicKey);
        }
    });

    auto result = boost::make_shared<Result>();
    result->request = signedRequest(*library, handle, publicKey, privateKey, params);
    result->container = params->container;
    result->exportable = params->exportable;
    result->publicKey = session.attribute(publicKey, CKA_VALUE);
    if (result->publicKey.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoPublicKey));
    }
    // Set only after the public value has been read and found non-empty, as a failure there must
    // still remove the pair.
    kept = true;
    return result;
}

} // namespace orvalen::plugin::cryptoki
