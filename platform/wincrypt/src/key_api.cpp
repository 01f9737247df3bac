// Keys of key containers and imported public keys.
#include "api_error.h"
#include "der.h"
#include "runtime.h"
#include "wincrypt/wincrypt.h"

#include <openssl/x509.h>

#include <limits>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

/// The key spec a CryptGenKey algorithm stands for.
DWORD keySpecOf(const ProviderEntry &provider, ALG_ID algorithm)
{
    // The two key specs are accepted in place of an algorithm. They pass whatever the provider's
    // key algorithm is, which is why CryptGenKey still checks for KeyAlgorithm::None.
    if (algorithm == AT_KEYEXCHANGE || algorithm == AT_SIGNATURE) {
        return algorithm;
    }
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        // Zero is ruled out so that it cannot match a key algorithm whose identifier is 0. If both
        // specs share an identifier, AT_KEYEXCHANGE wins because it is tried first.
        if (algorithm != 0 && algorithm == keyAlgorithmId(provider.keyAlgorithm, spec)) {
            return spec;
        }
    }
    fail(NTE_BAD_ALGID);
}

// Passes the key through if it came from a container. Keys made by CryptImportPublicKeyInfo have
// no context and end in NTE_BAD_KEY, so callers may use key->context without a check of their own.
std::shared_ptr<KeyObject> containerKey(const std::shared_ptr<KeyObject> &key)
{
    if (!key->context) {
        fail(NTE_BAD_KEY);
    }
    return key;
}

} // namespace

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey)
{
    return guardedBool([&] {
        if (phKey == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        *phKey = 0;
        const auto context = Runtime::providers().find(hProv, NTE_BAD_UID);
        const DWORD spec = keySpecOf(context->provider(), Algid);
        if (context->provider().keyAlgorithm == KeyAlgorithm::None) {
            fail(NTE_BAD_ALGID);
        }
        // The result is dropped on purpose: if the container cannot be had, the call fails here,
        // before the work of generating a key.
        context->container();
        // The upper half of dwFlags carries the key length in bits: 0x08000000 >> 16 is 0x0800, or
        // 2048. The flags in the lower half are shifted out and do not reach generate.
        const auto key = KeyMaterial::generate(
            context->provider().keyAlgorithm, context->paramSet(), dwFlags >> 16);
        // The key pair is stored before a handle exists, so a failed store leaves the caller's
        // handle at 0. The new handle gets a key rebuilt from the public DER and so holds no
        // private part.
        context->storeKey(spec, *key);
        *phKey = Runtime::keys().add(std::make_shared<KeyObject>(
            KeyObject{context, spec, KeyMaterial::fromPublicDer(key->publicDer())}));
    });
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey)
{
    return guardedBool([&] {
        if (phUserKey == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        *phUserKey = 0;
        const auto context = Runtime::providers().find(hProv, NTE_BAD_UID);
        if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
            fail(NTE_BAD_KEY);
        }
        // Only the public key is loaded. The context goes into the key object as well, so that
        // later calls on the handle can reach the container.
        auto publicKey = context->container().publicKey(dwKeySpec);
        *phUserKey = Runtime::keys().add(
            std::make_shared<KeyObject>(KeyObject{context, dwKeySpec, std::move(publicKey)}));
    });
}

BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    // Drops the handle only; the key in the container is not touched.
    return guardedBool([&] { Runtime::keys().release(hKey, NTE_BAD_KEY); });
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto key = Runtime::keys().find(hKey, NTE_BAD_KEY);
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        switch (dwParam) {
        case KP_ALGID:
            // An imported key has spec 0, so AT_SIGNATURE stands in when its identifier is chosen.
            answerDword(pbData,
                        pdwDataLen,
                        keyAlgorithmId(key->publicKey->algorithm(),
                                       key->keySpec != 0 ? key->keySpec : AT_SIGNATURE));
            return;
        case KP_KEYLEN:
            answerDword(pbData, pdwDataLen, key->publicKey->bits());
            return;
        case KP_CERTIFICATE: {
            const std::string der =
                containerKey(key)->context->container().certificate(key->keySpec);
            // An empty string means that the container has no certificate for this key spec.
            if (der.empty()) {
                fail(SCARD_E_NO_SUCH_CERTIFICATE);
            }
            answerBytes(pbData, pdwDataLen, der);
            return;
        }
        default:
            fail(NTE_BAD_TYPE);
        }
    });
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto key = containerKey(Runtime::keys().find(hKey, NTE_BAD_KEY));
        if (dwParam != KP_CERTIFICATE) {
            fail(NTE_BAD_TYPE);
        }
        if (pbData == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        // The certificate's length comes from its own DER header.
        DerElement element;
        // The API passes no length, so the reader gets a bound that is practically unlimited and
        // the header decides. The caller must therefore supply a complete element. The SEQUENCE
        // tag and the limit of 1024 * 1024 content bytes are checked before anything is copied.
        if (!readDerElement(pbData, std::numeric_limits<std::size_t>::max() / 2, element)
            || pbData[0] != 0x30 || element.length > 1024 * 1024) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
        const std::string der(reinterpret_cast<const char *>(pbData), element.size());
        // d2i_X509 moves the pointer it is given, so it works on a copy and pbData stays at the
        // start.
        const unsigned char *p = pbData;
        OpensslPtr<X509> certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!certificate) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
        // A null pointer makes OpenSSL allocate the output, which is copied into a string and then
        // freed with OPENSSL_free.
        unsigned char *publicDer = nullptr;
        const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &publicDer);
        if (length <= 0) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        const std::string certificateKey(reinterpret_cast<char *>(publicDer),
                                         static_cast<std::size_t>(length));
        OPENSSL_free(publicDer);
        // The whole encoded public key info is compared byte by byte, so the algorithm and its
        // parameters must agree as well as the key itself.
        if (certificateKey != key->publicKey->publicDer()) {
            fail(NTE_BAD_PUBLIC_KEY);
        }
        // Stored with the key, the certificate is the container's word that the key is its.
        key->context->requireKey(key->keySpec, *key->publicKey);
        // Written last, so a certificate that fails any check leaves the container as it was.
        key->context->container().storeCertificate(key->keySpec, der);
    });
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv,
                              DWORD dwKeySpec,
                              DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo,
                              DWORD *pcbInfo)
{
    return guardedBool([&] {
        const auto context = Runtime::providers().find(hCryptProv, NTE_BAD_UID);
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            fail(E_INVALIDARG);
        }
        // Only the public key is read, so exporting does not ask for the private one. The DER is
        // split into its parts first because the output size depends on them.
        const auto parts =
            splitPublicKeyInfo(context->container().publicKey(dwKeySpec)->publicDer());
        answerSized(reinterpret_cast<BYTE *>(pInfo),
                    pcbInfo,
                    publicKeyInfoSize(parts),
                    [&](BYTE *out) { writePublicKeyInfo(out, parts); });
    });
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv,
                              DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo,
                              HCRYPTKEY *phKey)
{
    return guardedBool([&] {
        if (phKey == nullptr || pInfo == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        *phKey = 0;
        // The provider handle is only checked for validity. The imported key is not tied to it, so
        // its object gets a null context and spec 0.
        Runtime::providers().find(hCryptProv, NTE_BAD_UID);
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            fail(E_INVALIDARG);
        }
        // The reverse of the export: the parts are joined into DER again, and the key is built
        // from that.
        auto publicKey = KeyMaterial::fromPublicDer(joinPublicKeyInfo(*pInfo));
        *phKey = Runtime::keys().add(
            std::make_shared<KeyObject>(KeyObject{nullptr, 0, std::move(publicKey)}));
    });
}
