/*
 * Wraps one PKCS#11 session on a token and finds in it the key pair that belongs to a certificate.
 * The constructor opens the session, and its handle then serves each search and attribute read.
 * Results are judged in two ways: raiseIfFatal lets the listed mild results through, while
 * raiseUnlessOk accepts nothing but CKR_OK. loginAndFindKeyPair builds on these: it logs in, picks
 * the public key, reads that key's CKA_ID and looks up the private key by it.
 */
#include "crypto/cryptoki/token_session.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/key_match.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "session/itoken.h"

#include <boost/throw_exception.hpp>

#include <utility>

namespace orvalen::plugin::cryptoki {

void raiseIfFatal(CK_RV rv)
{
    if (isFatalError(rv)) {
        BOOST_THROW_EXCEPTION(exception::CryptokiException(errorCode(rv)));
    }
}

void raiseUnlessOk(CK_RV rv)
{
    if (rv != CKR_OK) {
        BOOST_THROW_EXCEPTION(exception::CryptokiException(errorCode(rv)));
    }
}

TokenSession::TokenSession(boost::shared_ptr<ICryptoki> library, CK_SLOT_ID slot)
    : library_(std::move(library))
    , closer([this] {
        // The handle is cleared after closing, so running the closer again does nothing, and a
        // session that never opened is not closed.
        if (handle_ != 0) {
            library_->closeSession(handle_);
            handle_ = 0;
        }
    })
{
    CK_SESSION_HANDLE opened = 0;
    const CK_RV rv =
        library_->openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened);
    // Stored before the check, because raiseUnlessOk may throw and handle_ must by then hold what
    // the library wrote.
    handle_ = opened;
    raiseUnlessOk(rv);
}

std::vector<CK_OBJECT_HANDLE> TokenSession::find(std::vector<CK_ATTRIBUTE> attributes) const
{
    // No search was begun when its start failed (a token pulled out, say): that result is the
    // answer, not the one of a search that the library never began.
    raiseUnlessOk(library_->findObjectsInit(
        handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size())));
    std::vector<CK_OBJECT_HANDLE> objects(maxObjects);
    CK_ULONG count = 0;
    const CK_RV found = library_->findObjects(handle_, objects.data(), maxObjects, &count);
    // The search is ended before either result is looked at. If a fatal result of findObjects
    // threw first, the search would stay active, and a session refuses to start a second one.
    const CK_RV finished = library_->findObjectsFinal(handle_);
    raiseIfFatal(found);
    raiseIfFatal(finished);
    // A result that is neither CKR_OK nor fatal gives an empty list. The vector had maxObjects
    // entries for the library to fill, so the count is capped at that.
    objects.resize(found == CKR_OK ? std::min(count, maxObjects) : 0);
    return objects;
}

std::string TokenSession::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    // With a null pValue the library reports only the length; the second call below fetches the
    // bytes.
    CK_ATTRIBUTE query{type, nullptr, 0};
    const CK_RV sized = library_->getAttributeValue(handle_, object, &query, 1);
    raiseIfFatal(sized);
    // A token or session gone is no attribute without a value.
    if (sized == CKR_TOKEN_NOT_PRESENT || sized == CKR_SESSION_HANDLE_INVALID
        || sized == CKR_SLOT_ID_INVALID) {
        raiseUnlessOk(sized);
    }
    // An attribute that is absent, empty or withheld comes back as an empty string, so callers
    // cannot tell these apart.
    if (sized != CKR_OK || query.ulValueLen == 0
        || query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return {};
    }
    std::string value(query.ulValueLen, '\0');
    query.pValue = value.data();
    raiseUnlessOk(library_->getAttributeValue(handle_, object, &query, 1));
    // The second call may report a shorter length than the first; the cap keeps a larger one from
    // growing the string with bytes that were never read.
    value.resize(std::min<CK_ULONG>(query.ulValueLen, value.size()));
    return value;
}

boost::shared_ptr<ICryptoki> deviceLibrary(const Device *device)
{
    boost::shared_ptr<ICryptoki> library;
    if (device && device->token) {
        library = device->token->cryptoki();
    }
    if (!library) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30043)
                              << crypto::exception::Message_("no token library"));
    }
    return library;
}

// Login comes first because private key objects are hidden until the user is authenticated.
TokenKeyPair loginAndFindKeyPair(const Device &device,
                                 const TokenSession &session,
                                 const ::X509 *certificate,
                                 int noMatchingKey)
{
    constexpr int kPrivateKeyNotFound = 30001;
    constexpr int kPublicKeyNotFound = 30002;
    constexpr int kAuthenticationFailed = 30017;
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    if (!authenticate(device, session.handle())) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAuthenticationFailed));
    }
    TokenKeyPair pair;
    bool anyPublicKey = false;
    pair.publicKey = findPublicKey(session, certificate, anyPublicKey);
    // A token with no public key at all gives 30002; one whose keys just don't fit the certificate
    // gives the code the caller chose.
    if (!anyPublicKey) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPublicKeyNotFound));
    }
    if (pair.publicKey == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(noMatchingKey));
    }
    const std::string id = session.attribute(pair.publicKey, CKA_ID);
    const auto privateKeys =
        session.find({classAttribute(privateClass), bytesAttribute(CKA_ID, id)});
    if (privateKeys.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
    }
    pair.privateKey = privateKeys.front();
    return pair;
}

} // namespace orvalen::plugin::cryptoki
