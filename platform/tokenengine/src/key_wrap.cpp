// Token key pairs as EVP_PKEYs: the public key read from the token, the private operation
// done by C_Sign on the wrapped session.

#include "internal.h"
#include "tokenengine/rtengine_p11.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace orvalen::plugin::tokenengine {

namespace {

constexpr CK_KEY_TYPE kGost512KeyType = 0xD4321003;
constexpr CK_MECHANISM_TYPE kGost256Sign = 0x1201;
constexpr CK_MECHANISM_TYPE kGost512Sign = 0xD4321006;
// Reason code that signOnToken raises under ERR_LIB_USER, so a refusal by the token shows up in
// the OpenSSL error queue.
constexpr int kTokenCallFailed = 0x100;

// DER of the GOST key algorithms and of the GOST R 34.11-94 digest parameters.
const std::string kGost2001Algorithm("\x06\x06\x2A\x85\x03\x02\x02\x13", 8);
const std::string kGost256Algorithm("\x06\x08\x2A\x85\x03\x07\x01\x01\x01\x01", 10);
const std::string kGost512Algorithm("\x06\x08\x2A\x85\x03\x07\x01\x01\x01\x02", 10);
const std::string kGost94Digest("\x06\x07\x2A\x85\x03\x02\x02\x1E\x01", 9);

// Called once for each WrappedKey, before the key is attached to its OpenSSL object; freeWrapped
// is the matching release.
void retain(rt_eng_p11_session *session)
{
    session->references.fetch_add(1);
}

// The count starts at 1 for the caller of rt_eng_p11_session_wrap and grows by one per wrapped
// key. fetch_sub returns the value before the subtraction, so 1 means that the last holder has
// just let go. Deleting the wrapper does not close the PKCS#11 session.
void release(rt_eng_p11_session *session)
{
    if (session != nullptr && session->references.fetch_sub(1) == 1) {
        delete session;
    }
}

// OpenSSL calls this when an EVP_PKEY or RSA with the registered slot is freed, also for objects
// that carry no wrapped key, hence the null check. The key makers call it directly when attaching
// the data failed, since OpenSSL then knows nothing of it.
void freeWrapped(void *, void *data, CRYPTO_EX_DATA *, int, long, void *)
{
    auto *key = static_cast<WrappedKey *>(data);
    if (key != nullptr) {
        trace("key-free");
        release(key->session);
        delete key;
    }
}

// The slot is registered on first use and then stays the same for the process; writer and reader
// must go through this function to meet in the same slot.
int gostIndex()
{
    static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeWrapped);
    return index;
}

int rsaIndex()
{
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeWrapped);
    return index;
}

/// One attribute of an object, read in two passes; empty when the token has none.
std::string attribute(rt_eng_p11_session &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    // With a null buffer the token reports only the length, which then sizes the string for the
    // second call.
    CK_ATTRIBUTE query{type, nullptr, 0};
    CK_RV rv = session.functions->C_GetAttributeValue(session.session, object, &query, 1);
    // An attribute the object lacks is an ordinary answer here, so this failure is not put into
    // lastFailure; otherwise a fallback from public to private key would look like a token error.
    if (rv != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen == 0) {
        return {};
    }
    std::string value(query.ulValueLen, '\0');
    query.pValue = &value[0];
    rv = session.functions->C_GetAttributeValue(session.session, object, &query, 1);
    if (rv != CKR_OK) {
        session.lastFailure.store(rv);
        return {};
    }
    value.resize(query.ulValueLen);
    return value;
}

/// An attribute of the public key, else of the private key.
std::string pairAttribute(rt_eng_p11_session &session,
                          CK_OBJECT_HANDLE publicKey,
                          CK_OBJECT_HANDLE privateKey,
                          CK_ATTRIBUTE_TYPE type)
{
    std::string value = attribute(session, publicKey, type);
    return value.empty() ? attribute(session, privateKey, type) : value;
}

// DER length: below 128 a single byte, above it a count byte followed by the length in big-endian
// order. 64 gives 40, 128 gives 81 80, and 300 gives 82 01 2C.
std::string derLength(std::size_t length)
{
    if (length < 0x80) {
        return std::string(1, static_cast<char>(length));
    }
    std::string bytes;
    for (; length != 0; length >>= 8) {
        bytes.insert(bytes.begin(), static_cast<char>(length & 0xFF));
    }
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string der(unsigned char tag, const std::string &content)
{
    return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + content;
}

/// The SubjectPublicKeyInfo of a GOST key from its token attributes.
std::string gostPublicKeyInfo(const std::string &algorithm,
                              const std::string &paramset,
                              const std::string &digest,
                              const std::string &point)
{
    // The algorithm, paramset and digest must be complete DER elements already, as they are joined
    // without a header of their own. An empty digest just leaves the paramset alone in the
    // sequence.
    const std::string parameters = der(0x30, paramset + digest);
    // The leading zero byte is the BIT STRING's count of unused bits. A 64-byte point becomes a
    // 66-byte OCTET STRING, so the BIT STRING holds 67 bytes.
    const std::string bits = std::string(1, '\0') + der(0x04, point);
    return der(0x30, der(0x30, algorithm + parameters) + der(0x03, bits));
}

EVP_PKEY *gostKey(rt_eng_p11_session &session,
                  CK_OBJECT_HANDLE privateKey,
                  CK_OBJECT_HANDLE publicKey,
                  CK_KEY_TYPE type)
{
    ENGINE *engine = currentEngine();
    // Read from the public object only: on a private key object CKA_VALUE means the secret value,
    // so pairAttribute would be wrong here.
    const std::string point = attribute(session, publicKey, CKA_VALUE);
    const std::string paramset = pairAttribute(session, publicKey, privateKey, CKA_GOSTR3410_PARAMS);
    const std::string digest = pairAttribute(session, publicKey, privateKey, CKA_GOSTR3411_PARAMS);
    const bool wide = type == kGost512KeyType;
    // The point must fit the key type exactly, 128 bytes for the 512-bit type and 64 otherwise.
    // The digest parameters may be missing, the paramset may not.
    if (engine == nullptr || paramset.empty() || point.size() != (wide ? 128u : 64u)) {
        return nullptr;
    }
    // Both 256-bit algorithms share one key type on the token, so the digest parameters tell them
    // apart: the GOST R 34.11-94 ones select the 2001 algorithm, others or none the 2012 one.
    const std::string &algorithm =
        wide ? kGost512Algorithm : (digest == kGost94Digest ? kGost2001Algorithm : kGost256Algorithm);
    const std::string info = gostPublicKeyInfo(algorithm, paramset, digest, point);
    const auto *in = reinterpret_cast<const unsigned char *>(info.data());
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &in, static_cast<long>(info.size()));
    if (key == nullptr) {
        return nullptr;
    }
    auto *wrapped = new WrappedKey{&session, privateKey, wide ? kGost512Sign : kGost256Sign,
                                   wide ? 128u : 64u};
    // Taken before the key is attached, so that freeWrapped balances it on the failure path as
    // well as at the normal end.
    retain(&session);
    if (EVP_PKEY_set_ex_data(key, gostIndex(), wrapped) != 1) {
        freeWrapped(nullptr, wrapped, nullptr, 0, 0, nullptr);
        EVP_PKEY_free(key);
        return nullptr;
    }
    // Binds the key to this engine, so that contexts made for it take their method from keyMethods
    // and signing reaches patchedSign. From here on EVP_PKEY_free alone disposes of the wrapped
    // data, through freeWrapped.
    if (EVP_PKEY_set1_engine(key, engine) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Stands in for OpenSSL's private encryption and keeps its convention: the number of bytes
// written, or -1. Only PKCS #1 v1.5 padding is accepted, because CKM_RSA_PKCS has the token add
// that padding itself.
int rsaPrivateEncrypt(int length, const unsigned char *from, unsigned char *to, RSA *rsa, int padding)
{
    const auto *wrapped = static_cast<const WrappedKey *>(RSA_get_ex_data(rsa, rsaIndex()));
    if (wrapped == nullptr || padding != RSA_PKCS1_PADDING || length < 0) {
        return -1;
    }
    std::size_t size = wrapped->signatureSize;
    if (signOnToken(*wrapped, to, &size, from, static_cast<std::size_t>(length)) != 1) {
        return -1;
    }
    return static_cast<int>(size);
}

/// OpenSSL's RSA method with the private encryption (PKCS #1 signing) on the token.
const RSA_METHOD *rsaMethod()
{
    // Made once and shared by all wrapped RSA keys, which keep pointing at it, so it is not freed.
    // Public key operations stay those of OpenSSL.
    static RSA_METHOD *method = [] {
        RSA_METHOD *made = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (made != nullptr) {
            RSA_meth_set1_name(made, "token RSA keys");
            RSA_meth_set_priv_enc(made, &rsaPrivateEncrypt);
        }
        return made;
    }();
    return method;
}

EVP_PKEY *rsaKey(rt_eng_p11_session &session, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey)
{
    const std::string modulus = pairAttribute(session, publicKey, privateKey, CKA_MODULUS);
    const std::string exponent = pairAttribute(session, publicKey, privateKey, CKA_PUBLIC_EXPONENT);
    if (modulus.empty() || exponent.empty() || rsaMethod() == nullptr) {
        return nullptr;
    }
    BIGNUM *n = BN_bin2bn(reinterpret_cast<const unsigned char *>(modulus.data()),
                          static_cast<int>(modulus.size()), nullptr);
    BIGNUM *e = BN_bin2bn(reinterpret_cast<const unsigned char *>(exponent.data()),
                          static_cast<int>(exponent.size()), nullptr);
    RSA *rsa = RSA_new();
    // RSA_set0_key takes over both numbers only when it succeeds; on this path they still belong
    // to this function, and the free calls accept null.
    if (n == nullptr || e == nullptr || rsa == nullptr || RSA_set0_key(rsa, n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return nullptr;
    }
    // The signature is as long as the modulus: a 2048-bit key gives 256 bytes.
    auto *wrapped = new WrappedKey{&session, privateKey, CKM_RSA_PKCS, modulus.size()};
    retain(&session);
    if (RSA_set_ex_data(rsa, rsaIndex(), wrapped) != 1) {
        freeWrapped(nullptr, wrapped, nullptr, 0, 0, nullptr);
        RSA_free(rsa);
        return nullptr;
    }
    RSA_set_method(rsa, rsaMethod());
    EVP_PKEY *key = EVP_PKEY_new();
    // Until the assignment succeeds the RSA object has its own owner here, so both are freed;
    // RSA_free also releases the wrapped data.
    if (key == nullptr || EVP_PKEY_assign_RSA(key, rsa) != 1) {
        EVP_PKEY_free(key);
        RSA_free(rsa);
        return nullptr;
    }
    return key;
}

CK_KEY_TYPE keyType(rt_eng_p11_session &session, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey)
{
    const std::string value = pairAttribute(session, publicKey, privateKey, CKA_KEY_TYPE);
    // The token returns a CK_KEY_TYPE in native form. A missing or odd-sized value becomes
    // CKK_VENDOR_DEFINED, which rt_eng_p11_key_pair_wrap matches to no key maker.
    if (value.size() != sizeof(CK_KEY_TYPE)) {
        return CKK_VENDOR_DEFINED;
    }
    CK_KEY_TYPE type = 0;
    value.copy(reinterpret_cast<char *>(&type), sizeof type);
    return type;
}

} // namespace

const WrappedKey *wrappedGostKey(const EVP_PKEY *key)
{
    return key != nullptr ? static_cast<const WrappedKey *>(EVP_PKEY_get_ex_data(key, gostIndex()))
                          : nullptr;
}

int signOnToken(const WrappedKey &key,
                unsigned char *signature,
                std::size_t *signatureLength,
                const unsigned char *input,
                std::size_t inputLength)
{
    // A size query is answered without touching the token, so asking first and signing second
    // costs one C_SignInit, not two.
    if (signature == nullptr) {
        *signatureLength = key.signatureSize;
        return 1;
    }
    rt_eng_p11_session &session = *key.session;
    CK_MECHANISM mechanism{key.mechanism, nullptr, 0};
    CK_RV rv = session.functions->C_SignInit(session.session, &mechanism, key.privateKey);
    // On input the room in the caller's buffer, on output the bytes the token wrote.
    CK_ULONG length = *signatureLength;
    if (rv == CKR_OK) {
        rv = session.functions->C_Sign(session.session, const_cast<unsigned char *>(input),
                                       inputLength, signature, &length);
    }
    if (rv != CKR_OK) {
        // Success does not reset this value, so it keeps the latest failure for
        // rt_eng_p11_session_result.
        session.lastFailure.store(rv);
        ERR_raise_data(ERR_LIB_USER, kTokenCallFailed, "token signing failed, CK_RV 0x%lX", rv);
        return 0;
    }
    *signatureLength = length;
    return 1;
}

} // namespace orvalen::plugin::tokenengine

using orvalen::plugin::tokenengine::WrappedKey;

extern "C" {

__attribute__((visibility("default"))) rt_eng_p11_session *
rt_eng_p11_session_wrap(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, unsigned long, unsigned long)
{
    if (functions == nullptr) {
        return nullptr;
    }
    orvalen::plugin::tokenengine::trace("rt_eng_p11_session_wrap");
    auto *wrapper = new rt_eng_p11_session;
    wrapper->functions = functions;
    wrapper->session = session;
    return wrapper;
}

// The returned key holds its own reference to the wrapper, so the caller may free wrapper and key
// in either order. The PKCS#11 session itself must stay open as long as the key signs.
__attribute__((visibility("default"))) EVP_PKEY *
rt_eng_p11_key_pair_wrap(rt_eng_p11_session *session, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey)
{
    using namespace orvalen::plugin::tokenengine;
    if (session == nullptr) {
        return nullptr;
    }
    trace("rt_eng_p11_key_pair_wrap");
    const CK_KEY_TYPE type = keyType(*session, privateKey, publicKey);
    if (type == CKK_GOSTR3410 || type == kGost512KeyType) {
        return gostKey(*session, privateKey, publicKey, type);
    }
    if (type == CKK_RSA) {
        return rsaKey(*session, privateKey, publicKey);
    }
    return nullptr;
}

__attribute__((visibility("default"))) void rt_eng_p11_session_free(rt_eng_p11_session *session)
{
    orvalen::plugin::tokenengine::trace("rt_eng_p11_session_free");
    orvalen::plugin::tokenengine::release(session);
}

__attribute__((visibility("default"))) CK_RV rt_eng_p11_session_result(const rt_eng_p11_session *session)
{
    return session != nullptr ? session->lastFailure.load() : CKR_ARGUMENTS_BAD;
}
}
