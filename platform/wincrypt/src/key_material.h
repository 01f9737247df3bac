#pragma once

#include "openssl_engine.h"

#include <memory>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// Key algorithms of the stand-in's providers (the STANDIN_KEY_* values).
enum class KeyAlgorithm : DWORD {
    None = 0,
    Gost2001 = 1,
    Gost2012_256 = 2,
    Gost2012_512 = 3,
    Rsa = 4,
};

/// One asymmetric key (private with its public half, or public only) over an OpenSSL key.
/// Shared between the container that loaded it and the key handles that use it.
class KeyMaterial final
{
public:
    /// A new key pair. `paramSet` is a parameter-set OID of the algorithm, or empty for its
    /// default set; any other set raises NTE_BAD_DATA. `rsaBits` 0 means 2048.
    static std::shared_ptr<KeyMaterial>
    generate(KeyAlgorithm algorithm, const std::string &paramSet, unsigned rsaBits);

    /// Whether the OID names a parameter set of the GOST key algorithm.
    static bool isParamSetOf(KeyAlgorithm algorithm, const std::string &oid);

    /// A private key from PKCS#8 PEM, encrypted or not; a wrong or missing password for an
    /// encrypted one raises SCARD_W_WRONG_CHV.
    static std::shared_ptr<KeyMaterial> fromPkcs8(const std::string &pem,
                                                  const std::string *password);

    /// A private key from unencrypted PKCS#8 DER; NTE_BAD_KEYSET when it holds none.
    static std::shared_ptr<KeyMaterial> fromPkcs8Der(const std::string &der);

    /// A private key given by a person: unencrypted PKCS#8 (DER or PEM) or a PEM private key.
    static std::shared_ptr<KeyMaterial> importPrivate(const std::string &bytes);

    /// A public key from a DER SubjectPublicKeyInfo.
    static std::shared_ptr<KeyMaterial> fromPublicDer(const std::string &der);

    /// Whether a PKCS#8 PEM text is encrypted.
    static bool isEncryptedPkcs8(const std::string &pem);

    explicit KeyMaterial(OpensslPtr<EVP_PKEY> key);

    KeyMaterial(const KeyMaterial &) = delete;
    KeyMaterial &operator=(const KeyMaterial &) = delete;

    KeyAlgorithm algorithm() const { return algorithm_; }

    /// Public key bits (GOST: the length of the point, 512 or 1024; RSA: the modulus).
    DWORD bits() const;

    /// PKCS#8 PEM; encrypted with PBES2 (PBKDF2, AES-256-CBC) when a password is given.
    std::string toPkcs8(const std::string *password) const;

    /// Unencrypted PKCS#8 DER: the caller wipes it once used.
    std::string toPkcs8Der() const;

    /// DER SubjectPublicKeyInfo.
    std::string publicDer() const;

    /// Signs a digest made with `hashAlgorithm`; the signature in standard (OpenSSL) order.
    std::string sign(const std::string &digest, ALG_ID hashAlgorithm) const;

    /// Checks a signature in standard order.
    bool
    verify(const std::string &digest, const std::string &signature, ALG_ID hashAlgorithm) const;

    /// Whether both keys have the same public half.
    bool samePublicKey(const KeyMaterial &other) const;

    EVP_PKEY *key() const { return key_.get(); }

private:
    OpensslPtr<EVP_PKEY> key_;
    KeyAlgorithm algorithm_;
};

/// The algorithm of a GOST parameter set or RSA from its name in the provider list.
KeyAlgorithm keyAlgorithmFromName(const std::string &name);

std::string keyAlgorithmName(KeyAlgorithm algorithm);

/// The CryptoAPI algorithm id of a key of that algorithm under a key spec.
ALG_ID keyAlgorithmId(KeyAlgorithm algorithm, DWORD keySpec);

} // namespace orvalen::plugin::wincrypt::standin
