// The single-object operations of a token: writing, deleting and finding a certificate
// object, and finding the container of a certificate's key.

#include "certificate_objects.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/cryptoki/certificate.h"
#include "crypto/cryptoki/certificate_identity.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/key_match.h"
#include "crypto/cryptoki/resource_cleaner.h"
#include "crypto/cryptoki/token.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/cryptoki/token_texts.h"
#include "crypto/ssl/certificate.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <set>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kContainerNotFound = 30005;
constexpr int kAuthenticationFailed = 30017;
constexpr int kCertificateNotInStore = 30019;
constexpr CK_ULONG kNoKeyType = 0xFFFFFFFF;

/// Certificates of these key types on a token are not offered for signing.
const std::set<CK_ULONG> &excludedKeyTypes()
{
    static const std::set<CK_ULONG> types{CKK_RSA};
    return types;
}

const CK_ULONG publicKeyClass = CKO_PUBLIC_KEY;

/// The key type of a key object; none when it cannot be read.
boost::optional<CK_ULONG> readKeyType(const TokenSession &session, CK_OBJECT_HANDLE key)
{
    CK_ULONG type = 0;
    CK_ATTRIBUTE query{CKA_KEY_TYPE, nullptr, 0};
    if (session.library().getAttributeValue(session.handle(), key, &query, 1) != CKR_OK
        || query.ulValueLen != sizeof type) {
        return boost::none;
    }
    query.pValue = &type;
    if (session.library().getAttributeValue(session.handle(), key, &query, 1) != CKR_OK) {
        return boost::none;
    }
    return type;
}

/// The public keys whose `CKA_ID` is `id`.
std::vector<CK_OBJECT_HANDLE> publicKeysWithId(const TokenSession &session, const std::string &id)
{
    return session.find({classAttribute(publicKeyClass), bytesAttribute(CKA_ID, id)});
}

/// The `CKA_ID` that a certificate written beside `container` (a name as the listing shows
/// it) takes. The token's own id marks a certificate that belongs to the token as a whole
/// (its key is found by value when used) and is taken as it stands. Any other name must be
/// a container whose public key is the certificate's: CryptoException 30005 otherwise, since
/// the certificate would be bound to another key, or to none.
std::string containerId(const TokenSession &session,
                        const Device &device,
                        const std::string &container,
                        const std::string &certificateDer)
{
    if (boost::algorithm::to_lower_copy(container) == boost::algorithm::to_lower_copy(device.id)) {
        return container;
    }
    const ssl::Certificate parsed(certificateDer);
    const std::string wanted = certificateKeyValue(parsed.x509());
    if (!wanted.empty()) {
        // A container shown in hex stands for the binary id of the key that carries it.
        for (const auto &candidate : containerIds(container)) {
            for (const CK_OBJECT_HANDLE key : publicKeysWithId(session, candidate)) {
                if (tokenKeyValue(session, key) == wanted) {
                    return candidate;
                }
            }
        }
    }
    BOOST_LOG_TRIVIAL(warning) << device.model << ": container " << container
                               << " holds no key of the certificate";
    BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kContainerNotFound));
}

std::string serialText(const crypto::ICertificate &certificate)
{
    return toHex(const_cast<crypto::ICertificate &>(certificate).serialNumber(), {}, true);
}

} // namespace

bool Token::addCertificate(const Device &device,
                           const crypto::ICertificate &certificate,
                           std::wstring_view container)
{
    const std::string name = wideToUtf8(container);
    BOOST_LOG_TRIVIAL(info) << device.model
                            << ": add certificate: serial: " << serialText(certificate)
                            << ", container: " << name;
    const bool written = addCertificateImpl(device, certificate, name);
    if (written) {
        setCacheMode(true, true);
    }
    return written;
}

bool Token::addCertificateImpl(const Device &device,
                               const crypto::ICertificate &certificate,
                               const std::string &container)
{
    const auto library = cryptoki();
    if (!library) {
        return false;
    }
    const CertificateObjectValues values = certificateObjectValues(certificate);
    const TokenSession session(library, device.slot);

    // Checked before the PIN is asked: public keys need no login.
    const std::string id =
        container.empty() ? std::string() : containerId(session, device, container, values.value);

    CK_BBOOL onToken = CK_TRUE;
    CK_ULONG objectClass = CKO_CERTIFICATE;
    CK_ULONG certificateType = CKC_X_509;
    std::vector<CK_ATTRIBUTE> attributes;
    if (!id.empty()) {
        attributes.push_back(bytesAttribute(CKA_ID, id));
    }
    attributes.push_back({CKA_TOKEN, &onToken, sizeof onToken});
    attributes.push_back(bytesAttribute(CKA_SUBJECT, values.subject));
    attributes.push_back(bytesAttribute(CKA_ISSUER, values.issuer));
    attributes.push_back(bytesAttribute(CKA_LABEL, values.label));
    attributes.push_back({CKA_CLASS, &objectClass, sizeof objectClass});
    attributes.push_back({CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType});
    attributes.push_back(bytesAttribute(CKA_VALUE, values.value));
    attributes.push_back(bytesAttribute(CKA_SERIAL_NUMBER, values.serial));

    const CK_SESSION_HANDLE handle = session.handle();
    const ResourceCleaner logout([&library, handle] { library->logout(handle); });
    if (!authenticate(device, handle)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAuthenticationFailed));
    }
    CK_OBJECT_HANDLE created = 0;
    // Whatever the token answers but success means the certificate is not there.
    raiseUnlessOk(library->createObject(
        handle, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &created));
    return true;
}

bool Token::deleteCertificate(const Device &device, const crypto::ICertificate &certificate)
{
    BOOST_LOG_TRIVIAL(info) << device.model
                            << ": deleteCertificate: serial: " << serialText(certificate);
    const bool deleted = deleteCertificateImpl(device, certificate);
    if (deleted) {
        setCacheMode(true, true);
    }
    return deleted;
}

bool Token::deleteCertificateImpl(const Device &device, const crypto::ICertificate &certificate)
{
    const auto library = cryptoki();
    if (!library) {
        return false;
    }
    const CertificateObjectValues values = certificateObjectValues(certificate);
    const TokenSession session(library, device.slot);
    const auto objects = certificateObjects(session, values);
    if (objects.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kCertificateNotInStore));
    }
    const CK_SESSION_HANDLE handle = session.handle();
    const ResourceCleaner logout([&library, handle] { library->logout(handle); });
    if (!authenticate(device, handle)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAuthenticationFailed));
    }
    // Every copy goes: a copy left behind would still be listed and used.
    for (const CK_OBJECT_HANDLE object : objects) {
        raiseUnlessOk(library->destroyObject(handle, object));
    }
    return true;
}

boost::shared_ptr<crypto::ICertificate>
Token::findCertificate(const Device &device, const crypto::ICertificate &certificate)
{
    const auto library = cryptoki();
    if (!library) {
        return {};
    }
    const CertificateObjectValues values = certificateObjectValues(certificate);
    boost::shared_ptr<Certificate> found;
    {
        const TokenSession session(library, device.slot);
        const auto objects = certificateObjects(session, values);
        if (objects.empty()) {
            return {};
        }
        const std::string value = session.attribute(objects.front(), CKA_VALUE);
        found = boost::make_shared<Certificate>(boost::make_shared<Device>(device),
                                                value.empty() ? values.value : value);
    }
    unsigned long keyType = kNoKeyType;
    if (findContainer(*found->device(), *found, &keyType)
        && excludedKeyTypes().count(keyType) != 0) {
        return {};
    }
    return found;
}

boost::optional<std::wstring> Token::findContainer(const Device &device,
                                                   const crypto::ICertificate &certificate,
                                                   unsigned long *keyType)
{
    const auto library = cryptoki();
    if (!library) {
        return boost::none;
    }
    const CertificateObjectValues values = certificateObjectValues(certificate);
    const TokenSession session(library, device.slot);
    const auto objects = certificateObjects(session, values);
    if (objects.empty()) {
        return boost::none;
    }
    boost::optional<std::wstring> result;
    const auto keep = [&](CK_OBJECT_HANDLE key) {
        if (keyType) {
            if (const auto type = readKeyType(session, key)) {
                *keyType = *type;
            }
        }
    };

    // By the identifier the certificate object carries, as it stands, then lower-cased.
    const std::string id = optionalAttribute(session, objects.front(), CKA_ID);
    if (!id.empty()) {
        for (const std::string &candidate : {id, boost::algorithm::to_lower_copy(id)}) {
            const auto keys = publicKeysWithId(session, candidate);
            if (keys.empty()) {
                continue;
            }
            if (candidate != boost::algorithm::to_lower_copy(device.id)) {
                result = utf8ToWide(containerName(candidate));
            }
            keep(keys.front());
            break;
        }
    }
    if (result) {
        return result;
    }

    // By the exact value of the key: the first public key that equals the certificate's
    // and has an identifier.
    const ssl::Certificate parsed(values.value);
    const std::string wanted = certificateKeyValue(parsed.x509());
    if (wanted.empty()) {
        return boost::none;
    }
    for (const CK_OBJECT_HANDLE key : session.find({classAttribute(publicKeyClass)})) {
        if (tokenKeyValue(session, key) != wanted) {
            continue;
        }
        const std::string keyId = optionalAttribute(session, key, CKA_ID);
        if (keyId.empty()) {
            continue;
        }
        keep(key);
        return utf8ToWide(containerName(keyId));
    }
    return boost::none;
}

} // namespace orvalen::plugin::cryptoki
