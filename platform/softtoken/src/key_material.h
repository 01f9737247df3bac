#pragma once

#include "softtoken/softtoken.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>

namespace orvalen::plugin::softtoken {

struct PkeyDeleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

/// An owned OpenSSL key.
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

/// The kinds of key pair the token holds.
enum class KeyKind { Gost256, Gost512, Rsa };

/// Key and digest work over OpenSSL 3 and the GOST engine. Failures give an empty result or
/// false; none throws.
namespace key_material {

/// The GOST engine, loaded and made the default for its algorithms once per process; null
/// when it is not installed.
ENGINE *gostEngine();

/// The digest of a digest mechanism, or null when the token has none for it.
const EVP_MD *digestFor(CK_MECHANISM_TYPE mechanism);

/// The DER form (tag 06) of the OID that a GOST digest mechanism takes as its parameter.
std::string digestParameter(CK_MECHANISM_TYPE mechanism);

/// A new GOST key pair on the parameter set given as DER OID (empty: the default set of the
/// size), or null when the set is unknown to the engine.
Pkey generateGost(KeyKind kind, const std::string &paramsetDer);

/// A new RSA key pair; `exponent` is big-endian bytes (empty: 65537).
Pkey generateRsa(unsigned long bits, const std::string &exponent);

KeyKind kindOf(const EVP_PKEY *key);

/// Whether a key is of a kind the token holds (GOST 2012 256/512, RSA).
bool isSupported(const EVP_PKEY *key);

/// PKCS#8 DER of a private key and back.
std::string privateDer(const EVP_PKEY *key);
Pkey privateFromDer(const std::string &der);

/// SubjectPublicKeyInfo DER of a key's public half and back.
std::string publicDer(const EVP_PKEY *key);
Pkey publicFromDer(const std::string &der);

/// The PKCS#11 attributes that describe a key's public half: CKA_KEY_TYPE; for GOST keys
/// CKA_VALUE (the little-endian point, as in the certificate), CKA_GOSTR3410_PARAMS and
/// CKA_GOSTR3411_PARAMS; for RSA keys CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS and
/// CKA_VALUE (the PKCS#1 RSAPublicKey, which also occurs in the certificate).
std::map<CK_ATTRIBUTE_TYPE, std::string> publicAttributes(const EVP_PKEY *key);

/// The signature size of a key in bytes.
std::size_t signatureSize(const EVP_PKEY *key);

/// Signs input that is already prepared for the key: a digest for GOST keys, the DigestInfo
/// (or any short input) for PKCS#1 v1.5 RSA; with `digest` set, RSA builds the DigestInfo of
/// that digest itself. GOST signatures are the engine's: s then r, each big-endian, the form
/// that CMS and `openssl dgst -verify` use. Empty on failure.
std::string sign(EVP_PKEY *key, const EVP_MD *digest, const std::string &input);

/// Checks a signature made as `sign` makes it.
bool verify(EVP_PKEY *key,
            const EVP_MD *digest,
            const std::string &input,
            const std::string &signature);

/// A digest of bytes in one call.
std::string digest(const EVP_MD *md, const std::string &data);

/// Random bytes.
std::string randomBytes(std::size_t count);

/// A 32-byte key derived from a PIN and a salt (PBKDF2-HMAC-SHA-256).
std::string pinKey(const std::string &pin, const std::string &salt);

/// AES-256-GCM with a fresh IV: IV (12 bytes), cipher text, tag (16 bytes).
std::string seal(const std::string &key, const std::string &plain);

/// Opens what `seal` made; false when the key is wrong or the bytes were changed.
bool open(const std::string &key, const std::string &sealed, std::string &plain);

/// Overwrites a secret before it is released.
void wipe(std::string &secret);

} // namespace key_material

} // namespace orvalen::plugin::softtoken

namespace orvalen::plugin::softtoken::key_material {

/// The DER subject, issuer and serial number (DER INTEGER) of an X.509 certificate; false when
/// the bytes are not one whole certificate.
bool certificateFields(const std::string &der,
                       std::string &subject,
                       std::string &issuer,
                       std::string &serial);

} // namespace orvalen::plugin::softtoken::key_material
