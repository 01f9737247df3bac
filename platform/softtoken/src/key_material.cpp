/*
 * Generates, encodes and applies GOST and RSA keys through OpenSSL's EVP interface, passing keys,
 * signatures and attribute values around as binary strings. GOST work hangs on one process-wide
 * engine handle, and the functions that decode keys or certificates fetch it first so that its
 * methods are registered before parsing starts. The DER encoders run in two passes: one call for
 * the length, a second to fill a string of that size. pinKey yields a key of exactly the length
 * that seal and open insist on, and open relies on the byte layout that seal writes.
 */
#include "key_material.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace orvalen::plugin::softtoken::key_material {

namespace {

// PBKDF2 rounds used by pinKey. Another value gives another key for the same PIN and salt, so data
// sealed under a key derived earlier would no longer open.
constexpr int pinIterations = 20000;
// Twelve bytes is OpenSSL's default IV length for GCM, which is why seal and open set no length;
// any other value would need an extra control call in both.
constexpr std::size_t ivSize = 12;
// Together with the IV this fixes the overhead of sealed data at 28 bytes: 100 bytes of plain text
// become 128.
constexpr std::size_t tagSize = 16;

// One deleter with an overload for each OpenSSL type, so that Owned picks the matching free
// function from the pointer type. Using Owned with a type that has no overload here does not
// compile.
struct CtxDeleter
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }

    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }

    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }

    void operator()(BIGNUM *bn) const { BN_free(bn); }

    void operator()(X509_PUBKEY *key) const { X509_PUBKEY_free(key); }

    void operator()(ASN1_OCTET_STRING *text) const { ASN1_OCTET_STRING_free(text); }

    void operator()(ASN1_OBJECT *object) const { ASN1_OBJECT_free(object); }

    void operator()(PKCS8_PRIV_KEY_INFO *info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

template <typename T>
using Owned = std::unique_ptr<T, CtxDeleter>;

// Gives the complete DER element, tag and length bytes included, or an empty string when the nid
// has no encoding.
std::string objectDer(int nid)
{
    const ASN1_OBJECT *object = OBJ_nid2obj(nid);
    const int length = object != nullptr ? i2d_ASN1_OBJECT(object, nullptr) : 0;
    if (length <= 0) {
        return {};
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    // The encoder moves the pointer it is given past the bytes written, so it gets a separate
    // variable instead of the string's own address.
    auto *out = reinterpret_cast<unsigned char *>(&der[0]);
    i2d_ASN1_OBJECT(object, &out);
    return der;
}

int nidOfDer(const std::string &der)
{
    const auto *in = reinterpret_cast<const unsigned char *>(der.data());
    Owned<ASN1_OBJECT> object(d2i_ASN1_OBJECT(nullptr, &in, static_cast<long>(der.size())));
    // The decoder leaves `in` just after the OID. The bytes 06 03 55 04 03 are accepted as a
    // whole, but one more byte after them makes the pointers differ and the result NID_undef.
    if (!object || in != reinterpret_cast<const unsigned char *>(der.data()) + der.size()) {
        return NID_undef;
    }
    return OBJ_obj2nid(object.get());
}

// Big-endian with no leading zero bytes: 65537 gives 01 00 01, and zero gives an empty string.
std::string bignumBytes(const BIGNUM *bn)
{
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(&bytes[0]));
    return bytes;
}

// PKCS#11 passes numeric attributes as the raw memory of a CK_ULONG, so size and byte order are
// those of the platform and the bytes are not a portable form.
std::string ulongBytes(CK_ULONG value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// Must only be given a GOST key: the untyped pointer inside the key is taken to be an EC_KEY
// without a check. publicAttributes calls it after its RSA branch has returned.
int gostParamset(const EVP_PKEY *key)
{
    const auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(const_cast<EVP_PKEY *>(key)));
    const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    return group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
}

} // namespace

ENGINE *gostEngine()
{
    // The static is initialised once, even with several threads arriving together, and a failure
    // is kept as well: after a null result later calls do not try again. RAND is left out of the
    // defaults so that the engine does not become the source behind randomBytes.
    static ENGINE *engine = [] {
        ENGINE *e = ENGINE_by_id("gost");
        if (e == nullptr) {
            return static_cast<ENGINE *>(nullptr);
        }
        if (ENGINE_init(e) != 1) {
            ENGINE_free(e);
            return static_cast<ENGINE *>(nullptr);
        }
        // The engine's key methods become the defaults so that decoding a stored GOST key
        // (which names no engine) finds them.
        if (ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) {
            // Two references are held here: the functional one from ENGINE_init and the structural
            // one from ENGINE_by_id. Each needs its own release.
            ENGINE_finish(e);
            ENGINE_free(e);
            return static_cast<ENGINE *>(nullptr);
        }
        // Drops only the structural reference. The functional one stays for the life of the
        // process and keeps the returned pointer usable.
        ENGINE_free(e);
        return e;
    }();
    return engine;
}

// Check for null before passing the result on: sign and verify take a null digest to mean that the
// input is already prepared, not that something failed.
const EVP_MD *digestFor(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_SHA_1:
        return EVP_sha1();
    case CKM_SHA256:
        return EVP_sha256();
    case CKM_GOSTR3411:
        return gostEngine() ? ENGINE_get_digest(gostEngine(), NID_id_GostR3411_94) : nullptr;
    case CKM_GOSTR3411_12_256:
        return gostEngine() ? ENGINE_get_digest(gostEngine(), NID_id_GostR3411_2012_256) : nullptr;
    case CKM_GOSTR3411_12_512:
        return gostEngine() ? ENGINE_get_digest(gostEngine(), NID_id_GostR3411_2012_512) : nullptr;
    default:
        return nullptr;
    }
}

// The 1994 digest is parameterised by a set of constants, so its parameter names that set. The
// 2012 digests have no such sets, and their own OID is returned instead.
std::string digestParameter(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_GOSTR3411:
        return objectDer(NID_id_GostR3411_94_CryptoProParamSet);
    case CKM_GOSTR3411_12_256:
        return objectDer(NID_id_GostR3411_2012_256);
    case CKM_GOSTR3411_12_512:
        return objectDer(NID_id_GostR3411_2012_512);
    default:
        return {};
    }
}

Pkey generateGost(KeyKind kind, const std::string &paramsetDer)
{
    if (gostEngine() == nullptr) {
        return nullptr;
    }
    // Any kind other than Gost512 takes the 256-bit path.
    const bool large = kind == KeyKind::Gost512;
    // The 256-bit default is a set defined for the 2001 algorithm; the 2012 algorithm of that size
    // shares those sets.
    int paramset = large ? NID_id_tc26_gost_3410_2012_512_paramSetA
                         : NID_id_GostR3410_2001_CryptoPro_A_ParamSet;
    if (!paramsetDer.empty()) {
        // An OID that cannot be resolved ends the call rather than falling back to the default, so
        // a caller never gets a key on a set it did not ask for.
        paramset = nidOfDer(paramsetDer);
        if (paramset == NID_undef) {
            return nullptr;
        }
    }
    char text[80];
    // The engine takes the set as text; the final 1 asks for the dotted number form instead of a
    // name.
    if (OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(paramset), 1) <= 0) {
        return nullptr;
    }
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(
        large ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256, gostEngine()));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1
        || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", text) <= 0
        || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

Pkey generateRsa(unsigned long bits, const std::string &exponent)
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0) {
        return nullptr;
    }
    // With no exponent given, nothing is set and OpenSSL's default applies. The bytes 01 00 01
    // would ask for the same value explicitly.
    if (!exponent.empty()) {
        BIGNUM *e = BN_bin2bn(reinterpret_cast<const unsigned char *>(exponent.data()),
                              static_cast<int>(exponent.size()),
                              nullptr);
        // On success the context owns the exponent.
        if (e == nullptr || EVP_PKEY_CTX_set_rsa_keygen_pubexp(ctx.get(), e) <= 0) {
            // Ownership has not passed on here. BN_free accepts null, so this path also serves a
            // failed conversion.
            BN_free(e);
            return nullptr;
        }
    }
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

// Everything that is not one of the two GOST kinds is reported as RSA, so a key of unknown type
// must go through isSupported first.
KeyKind kindOf(const EVP_PKEY *key)
{
    switch (EVP_PKEY_base_id(key)) {
    case NID_id_GostR3410_2012_512:
        return KeyKind::Gost512;
    case NID_id_GostR3410_2012_256:
        return KeyKind::Gost256;
    default:
        return KeyKind::Rsa;
    }
}

// Compares exact type ids, so GOST R 34.10-2001 and RSA-PSS keys are refused although they are
// close relatives of the accepted kinds.
bool isSupported(const EVP_PKEY *key)
{
    const int id = EVP_PKEY_base_id(key);
    return id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2012_512 || id == EVP_PKEY_RSA;
}

// The string holds the private key in clear; passing it to wipe after use falls to the caller.
std::string privateDer(const EVP_PKEY *key)
{
    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    if (!info) {
        return {};
    }
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) {
        return {};
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    auto *out = reinterpret_cast<unsigned char *>(&der[0]);
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    return der;
}

Pkey privateFromDer(const std::string &der)
{
    // Called for its side effect of registering the GOST key methods. The result is ignored
    // because RSA keys decode without the engine.
    gostEngine();
    const auto *in = reinterpret_cast<const unsigned char *>(der.data());
    Owned<PKCS8_PRIV_KEY_INFO> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
    return Pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
}

std::string publicDer(const EVP_PKEY *key)
{
    const int length = i2d_PUBKEY(const_cast<EVP_PKEY *>(key), nullptr);
    if (length <= 0) {
        return {};
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    auto *out = reinterpret_cast<unsigned char *>(&der[0]);
    i2d_PUBKEY(const_cast<EVP_PKEY *>(key), &out);
    return der;
}

Pkey publicFromDer(const std::string &der)
{
    // Registers the GOST methods before decoding, as in privateFromDer.
    gostEngine();
    const auto *in = reinterpret_cast<const unsigned char *>(der.data());
    return Pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
}

std::map<CK_ATTRIBUTE_TYPE, std::string> publicAttributes(const EVP_PKEY *key)
{
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
    const KeyKind kind = kindOf(key);
    if (kind == KeyKind::Rsa) {
        const RSA *rsa = EVP_PKEY_get0_RSA(const_cast<EVP_PKEY *>(key));
        const BIGNUM *n = nullptr;
        const BIGNUM *e = nullptr;
        // These pointers are borrowed from the key: they must not be freed and are valid only
        // while it lives.
        RSA_get0_key(rsa, &n, &e, nullptr);
        attributes[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
        attributes[CKA_MODULUS] = bignumBytes(n);
        attributes[CKA_PUBLIC_EXPONENT] = bignumBytes(e);
        // Counts significant bits, so a 2048-bit modulus gives 2048 here and 256 bytes in
        // CKA_MODULUS.
        attributes[CKA_MODULUS_BITS] = ulongBytes(static_cast<CK_ULONG>(BN_num_bits(n)));
        const int length = i2d_RSAPublicKey(rsa, nullptr);
        if (length > 0) {
            std::string der(static_cast<std::size_t>(length), '\0');
            auto *out = reinterpret_cast<unsigned char *>(&der[0]);
            i2d_RSAPublicKey(rsa, &out);
            attributes[CKA_VALUE] = der;
        }
        return attributes;
    }
    attributes[CKA_KEY_TYPE] =
        ulongBytes(kind == KeyKind::Gost512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410);
    // If the group cannot be read, the attribute is present but empty.
    attributes[CKA_GOSTR3410_PARAMS] = objectDer(gostParamset(key));
    // The digest OID follows from the key size alone; it is not read from the key's own
    // parameters.
    attributes[CKA_GOSTR3411_PARAMS] =
        objectDer(kind == KeyKind::Gost512 ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_2012_256);
    // The public key of a GOST certificate is an OCTET STRING inside the BIT STRING; its
    // content (the point, little-endian) is the key's value.
    const std::string spki = publicDer(key);
    const auto *in = reinterpret_cast<const unsigned char *>(spki.data());
    Owned<X509_PUBKEY> pub(d2i_X509_PUBKEY(nullptr, &in, static_cast<long>(spki.size())));
    const unsigned char *bits = nullptr;
    int length = 0;
    // The returned bytes belong to `pub`, so they have to be decoded while it is alive. For a
    // 256-bit key they are 66 bytes, 04 40 and the 64-byte point; CKA_VALUE gets the 64. If a step
    // fails, the attribute is left out and the others are still returned.
    if (pub && X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub.get()) == 1) {
        Owned<ASN1_OCTET_STRING> point(d2i_ASN1_OCTET_STRING(nullptr, &bits, length));
        if (point) {
            attributes[CKA_VALUE] =
                std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(point.get())),
                            static_cast<std::size_t>(ASN1_STRING_length(point.get())));
        }
    }
    return attributes;
}

std::size_t signatureSize(const EVP_PKEY *key)
{
    const int size = EVP_PKEY_size(key);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

std::string sign(EVP_PKEY *key, const EVP_MD *digest, const std::string &input)
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        return {};
    }
    // Padding and digest are set for RSA only; a GOST key ignores `digest`. With a digest set, the
    // input must have exactly that digest's length. Without one it is padded as it stands, which
    // leaves room for at most 245 bytes under a 2048-bit key.
    if (kindOf(key) == KeyKind::Rsa
        && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0
            || (digest != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), digest) <= 0))) {
        return {};
    }
    const auto *tbs = reinterpret_cast<const unsigned char *>(input.data());
    std::size_t length = 0;
    // With a null buffer the call only reports the largest size a signature can take.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, tbs, input.size()) != 1) {
        return {};
    }
    std::string signature(length, '\0');
    if (EVP_PKEY_sign(
            ctx.get(), reinterpret_cast<unsigned char *>(&signature[0]), &length, tbs, input.size())
        != 1) {
        return {};
    }
    // The second call stores the real length, which may be below the size reserved.
    signature.resize(length);
    return signature;
}

bool verify(EVP_PKEY *key,
            const EVP_MD *digest,
            const std::string &input,
            const std::string &signature)
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
        return false;
    }
    // Must mirror the settings in sign: a signature made with a digest set covers a DigestInfo, so
    // checking it without that digest fails even for the same input.
    if (kindOf(key) == KeyKind::Rsa
        && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0
            || (digest != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), digest) <= 0))) {
        return false;
    }
    // The call returns 1 for a match, 0 for a mismatch and a negative number for an error;
    // comparing with 1 keeps errors from counting as a match.
    return EVP_PKEY_verify(ctx.get(),
                           reinterpret_cast<const unsigned char *>(signature.data()),
                           signature.size(),
                           reinterpret_cast<const unsigned char *>(input.data()),
                           input.size())
           == 1;
}

// Empty data still has a digest of full length, so an empty result means failure, including a null
// `md`.
std::string digest(const EVP_MD *md, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(out), length);
}

// A count of zero also gives an empty string, so callers detect failure by comparing the size, as
// seal does.
std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count != 0
        && RAND_bytes(reinterpret_cast<unsigned char *>(&bytes[0]), static_cast<int>(count)) != 1) {
        return {};
    }
    return bytes;
}

// The same PIN and salt give the same key, so the salt has to be kept for as long as anything
// sealed with the key is to be opened.
std::string pinKey(const std::string &pin, const std::string &salt)
{
    std::string key(32, '\0');
    if (PKCS5_PBKDF2_HMAC(pin.data(),
                          static_cast<int>(pin.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()),
                          static_cast<int>(salt.size()),
                          pinIterations,
                          EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char *>(&key[0]))
        != 1) {
        return {};
    }
    return key;
}

std::string seal(const std::string &key, const std::string &plain)
{
    // Repeating an IV under one key breaks both the secrecy and the integrity of GCM, so every
    // call draws a new one.
    const std::string iv = randomBytes(ivSize);
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The IV size check catches a failure of randomBytes, which returns an empty string.
    if (key.size() != 32 || iv.size() != ivSize || !ctx
        || EVP_EncryptInit_ex(ctx.get(),
                              EVP_aes_256_gcm(),
                              nullptr,
                              reinterpret_cast<const unsigned char *>(key.data()),
                              reinterpret_cast<const unsigned char *>(iv.data()))
               != 1) {
        return {};
    }
    std::string sealed = iv;
    // For 100 bytes of plain text the IV takes bytes 0 to 11, the cipher text 12 to 111 and the
    // tag 112 to 127. The room for the tag also keeps the index below valid when the plain text is
    // empty.
    sealed.resize(ivSize + plain.size() + tagSize);
    auto *out = reinterpret_cast<unsigned char *>(&sealed[ivSize]);
    int length = 0;
    int final = 0;
    // GCM adds no padding, so the cipher text is as long as the plain text. The tag exists only
    // after the final step, which fixes the order of these calls.
    if (EVP_EncryptUpdate(ctx.get(),
                          out,
                          &length,
                          reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size()))
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), out + length, &final) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(),
                               EVP_CTRL_GCM_GET_TAG,
                               static_cast<int>(tagSize),
                               &sealed[ivSize + plain.size()])
               != 1) {
        return {};
    }
    return sealed;
}

bool open(const std::string &key, const std::string &sealed, std::string &plain)
{
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // Anything under 28 bytes cannot hold an IV and a tag; without this check the size computed
    // below would wrap around. A failure here leaves `plain` untouched.
    if (key.size() != 32 || sealed.size() < ivSize + tagSize || !ctx
        || EVP_DecryptInit_ex(ctx.get(),
                              EVP_aes_256_gcm(),
                              nullptr,
                              reinterpret_cast<const unsigned char *>(key.data()),
                              reinterpret_cast<const unsigned char *>(sealed.data()))
               != 1) {
        return false;
    }
    const std::size_t size = sealed.size() - ivSize - tagSize;
    // Copied because the control call wants a pointer to writable memory.
    std::string tag = sealed.substr(ivSize + size);
    plain.assign(size, '\0');
    int length = 0;
    int final = 0;
    // The update step writes plain text before anything is verified; only the final step compares
    // the tag, which must be set by then.
    const bool ok =
        EVP_DecryptUpdate(ctx.get(),
                          reinterpret_cast<unsigned char *>(&plain[0]),
                          &length,
                          reinterpret_cast<const unsigned char *>(sealed.data() + ivSize),
                          static_cast<int>(size))
            == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), &tag[0])
               == 1
        && EVP_DecryptFinal_ex(
               ctx.get(), reinterpret_cast<unsigned char *>(&plain[0]) + length, &final)
               == 1;
    // What was decrypted is unverified at this point, so it is erased rather than handed to the
    // caller.
    if (!ok) {
        wipe(plain);
        plain.clear();
    }
    return ok;
}

// OPENSSL_cleanse is used because a plain memset just before release may be optimised away. The
// string keeps its length and holds zeros afterwards.
void wipe(std::string &secret)
{
    if (!secret.empty()) {
        OPENSSL_cleanse(&secret[0], secret.size());
    }
}

} // namespace orvalen::plugin::softtoken::key_material

namespace orvalen::plugin::softtoken::key_material {

bool certificateFields(const std::string &der,
                       std::string &subject,
                       std::string &issuer,
                       std::string &serial)
{
    gostEngine();
    const auto *in = reinterpret_cast<const unsigned char *>(der.data());
    // Held as a raw pointer, since CtxDeleter has no overload for X509. The names and serial
    // number fetched below belong to it, so they are encoded before it is freed.
    X509 *certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    if (certificate == nullptr) {
        return false;
    }
    // False when bytes follow the certificate. The three outputs are filled in even then, so they
    // count only when the function returns true.
    const bool whole = in == reinterpret_cast<const unsigned char *>(der.data()) + der.size();
    const auto encode = [](auto *value, auto function) {
        const int length = function(value, nullptr);
        if (length <= 0) {
            return std::string();
        }
        std::string bytes(static_cast<std::size_t>(length), '\0');
        auto *out = reinterpret_cast<unsigned char *>(&bytes[0]);
        function(value, &out);
        return bytes;
    };
    subject = encode(X509_get_subject_name(certificate), i2d_X509_NAME);
    issuer = encode(X509_get_issuer_name(certificate), i2d_X509_NAME);
    // Keeps the tag and length bytes: serial number 5 becomes 02 01 05.
    serial = encode(X509_get_serialNumber(certificate), i2d_ASN1_INTEGER);
    X509_free(certificate);
    return whole && !subject.empty() && !issuer.empty() && !serial.empty();
}

} // namespace orvalen::plugin::softtoken::key_material
