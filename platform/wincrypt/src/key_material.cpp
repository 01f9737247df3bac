#include "key_material.h"

#include "api_error.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <map>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// PBKDF2 rounds of the container keys: slow enough to resist guessing a copied key file,
// fast enough for one check per use.
constexpr int pbkdf2Iterations = 60000;

KeyAlgorithm algorithmOf(EVP_PKEY *key)
{
    switch (EVP_PKEY_base_id(key)) {
    case NID_id_GostR3410_2001:
        return KeyAlgorithm::Gost2001;
    case NID_id_GostR3410_2012_256:
        return KeyAlgorithm::Gost2012_256;
    case NID_id_GostR3410_2012_512:
        return KeyAlgorithm::Gost2012_512;
    case EVP_PKEY_RSA:
        return KeyAlgorithm::Rsa;
    default:
        fail(NTE_BAD_ALGID);
    }
}

const std::map<std::string, std::string> &gostSets(KeyAlgorithm algorithm)
{
    static const std::map<std::string, std::string> sets2001 = {
        {"1.2.643.2.2.35.1", "A"},
        {"1.2.643.2.2.35.2", "B"},
        {"1.2.643.2.2.35.3", "C"},
        {"1.2.643.2.2.36.0", "XA"},
        {"1.2.643.2.2.36.1", "XB"},
    };
    static const std::map<std::string, std::string> sets256 = {
        {"1.2.643.2.2.35.1", "A"},
        {"1.2.643.2.2.35.2", "B"},
        {"1.2.643.2.2.35.3", "C"},
        {"1.2.643.2.2.36.0", "XA"},
        {"1.2.643.2.2.36.1", "XB"},
        {"1.2.643.7.1.2.1.1.1", "TCA"},
        {"1.2.643.7.1.2.1.1.2", "TCB"},
        {"1.2.643.7.1.2.1.1.3", "TCC"},
        {"1.2.643.7.1.2.1.1.4", "TCD"},
    };
    static const std::map<std::string, std::string> sets512 = {
        {"1.2.643.7.1.2.1.2.1", "A"},
        {"1.2.643.7.1.2.1.2.2", "B"},
        {"1.2.643.7.1.2.1.2.3", "C"},
    };
    static const std::map<std::string, std::string> none;
    switch (algorithm) {
    case KeyAlgorithm::Gost2001:
        return sets2001;
    case KeyAlgorithm::Gost2012_256:
        return sets256;
    case KeyAlgorithm::Gost2012_512:
        return sets512;
    default:
        return none;
    }
}

/// The engine's name of a set; an empty OID gives the algorithm's default set A.
std::string gostParamSet(KeyAlgorithm algorithm, const std::string &oid)
{
    if (oid.empty()) {
        return "A";
    }
    const auto &sets = gostSets(algorithm);
    const auto found = sets.find(oid);
    if (found == sets.end()) {
        fail(NTE_BAD_DATA);
    }
    return found->second;
}

} // namespace

bool KeyMaterial::isParamSetOf(KeyAlgorithm algorithm, const std::string &oid)
{
    return gostSets(algorithm).count(oid) != 0;
}

namespace {

int gostNid(KeyAlgorithm algorithm)
{
    switch (algorithm) {
    case KeyAlgorithm::Gost2001:
        return NID_id_GostR3410_2001;
    case KeyAlgorithm::Gost2012_256:
        return NID_id_GostR3410_2012_256;
    case KeyAlgorithm::Gost2012_512:
        return NID_id_GostR3410_2012_512;
    default:
        fail(NTE_BAD_ALGID);
    }
}

OpensslPtr<EVP_PKEY_CTX> signingContext(
    EVP_PKEY *key, KeyAlgorithm algorithm, ALG_ID hash, std::size_t digestSize, bool forSigning)
{
    OpensslPtr<EVP_PKEY_CTX> context(
        EVP_PKEY_CTX_new(key, algorithm == KeyAlgorithm::Rsa ? nullptr : gostEngine()));
    if (!context) {
        fail(NTE_NO_MEMORY);
    }
    const int ready =
        forSigning ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get());
    if (ready != 1) {
        fail(NTE_BAD_KEY);
    }
    if (algorithm == KeyAlgorithm::Rsa) {
        const EVP_MD *md = digestFor(hash);
        if (md == nullptr || static_cast<std::size_t>(EVP_MD_get_size(md)) != digestSize
            || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1
            || EVP_PKEY_CTX_set_signature_md(context.get(), md) != 1) {
            fail(NTE_BAD_ALGID);
        }
    } else {
        const std::size_t expected = algorithm == KeyAlgorithm::Gost2012_512 ? 64 : 32;
        if (digestSize != expected) {
            fail(NTE_BAD_ALGID);
        }
    }
    return context;
}

/// The key of a decoded PKCS#8 structure; NTE_BAD_KEYSET for none or one OpenSSL cannot use.
std::shared_ptr<KeyMaterial> fromKeyInfo(const PKCS8_PRIV_KEY_INFO *info)
{
    if (info == nullptr) {
        fail(NTE_BAD_KEYSET);
    }
    OpensslPtr<EVP_PKEY> key(EVP_PKCS82PKEY(info));
    if (!key) {
        fail(NTE_BAD_KEYSET);
    }
    return std::make_shared<KeyMaterial>(std::move(key));
}

} // namespace

KeyMaterial::KeyMaterial(OpensslPtr<EVP_PKEY> key)
    : key_(std::move(key))
    , algorithm_(algorithmOf(key_.get()))
{}

std::shared_ptr<KeyMaterial>
KeyMaterial::generate(KeyAlgorithm algorithm, const std::string &paramSet, unsigned rsaBits)
{
    OpensslPtr<EVP_PKEY_CTX> context;
    if (algorithm == KeyAlgorithm::Rsa) {
        context.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    } else {
        context.reset(EVP_PKEY_CTX_new_id(gostNid(algorithm), gostEngine()));
    }
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1) {
        fail(NTE_BAD_ALGID);
    }
    if (algorithm == KeyAlgorithm::Rsa) {
        const int bits = rsaBits == 0 ? 2048 : static_cast<int>(rsaBits);
        if (bits < 1024 || bits > 16384
            || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1) {
            fail(NTE_BAD_FLAGS);
        }
    } else if (EVP_PKEY_CTX_ctrl_str(
                   context.get(), "paramset", gostParamSet(algorithm, paramSet).c_str())
               <= 0) {
        fail(NTE_BAD_DATA);
    }
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1) {
        fail(NTE_FAIL);
    }
    return std::make_shared<KeyMaterial>(OpensslPtr<EVP_PKEY>(key));
}

bool KeyMaterial::isEncryptedPkcs8(const std::string &pem)
{
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos;
}

std::shared_ptr<KeyMaterial> KeyMaterial::fromPkcs8(const std::string &pem,
                                                    const std::string *password)
{
    gostEngine();
    OpensslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OpensslPtr<PKCS8_PRIV_KEY_INFO> info;
    if (isEncryptedPkcs8(pem)) {
        if (password == nullptr) {
            fail(SCARD_W_WRONG_CHV);
        }
        OpensslPtr<X509_SIG> sealed(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
        if (!sealed) {
            fail(NTE_BAD_KEYSET);
        }
        info.reset(
            PKCS8_decrypt(sealed.get(), password->data(), static_cast<int>(password->size())));
        if (!info) {
            fail(SCARD_W_WRONG_CHV);
        }
    } else {
        info.reset(PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
    }
    return fromKeyInfo(info.get());
}

std::shared_ptr<KeyMaterial> KeyMaterial::fromPkcs8Der(const std::string &der)
{
    gostEngine();
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    OpensslPtr<PKCS8_PRIV_KEY_INFO> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    return fromKeyInfo(info.get());
}

std::shared_ptr<KeyMaterial> KeyMaterial::importPrivate(const std::string &bytes)
{
    gostEngine();
    OpensslPtr<EVP_PKEY> key;
    if (bytes.find("-----BEGIN") != std::string::npos) {
        OpensslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        // No password callback answer: an encrypted key is refused, not prompted for.
        key.reset(PEM_read_bio_PrivateKey(
            bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr));
    } else {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size())));
    }
    if (!key) {
        fail(NTE_BAD_DATA);
    }
    return std::make_shared<KeyMaterial>(std::move(key));
}

std::shared_ptr<KeyMaterial> KeyMaterial::fromPublicDer(const std::string &der)
{
    gostEngine();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    OpensslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) {
        fail(NTE_BAD_PUBLIC_KEY);
    }
    return std::make_shared<KeyMaterial>(std::move(key));
}

DWORD KeyMaterial::bits() const
{
    if (algorithm_ == KeyAlgorithm::Rsa) {
        return static_cast<DWORD>(EVP_PKEY_get_bits(key_.get()));
    }
    return algorithm_ == KeyAlgorithm::Gost2012_512 ? 1024 : 512;
}

std::string KeyMaterial::toPkcs8(const std::string *password) const
{
    OpensslPtr<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key_.get()));
    OpensslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!info || !bio) {
        fail(NTE_FAIL);
    }
    if (password != nullptr) {
        OpensslPtr<X509_SIG> sealed(PKCS8_encrypt(-1,
                                                  EVP_aes_256_cbc(),
                                                  password->data(),
                                                  static_cast<int>(password->size()),
                                                  nullptr,
                                                  0,
                                                  pbkdf2Iterations,
                                                  info.get()));
        if (!sealed || PEM_write_bio_PKCS8(bio.get(), sealed.get()) != 1) {
            fail(NTE_FAIL);
        }
    } else if (PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), info.get()) != 1) {
        fail(NTE_FAIL);
    }
    return bioBytes(bio.get());
}

std::string KeyMaterial::toPkcs8Der() const
{
    OpensslPtr<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key_.get()));
    unsigned char *der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
    if (length <= 0) {
        fail(NTE_FAIL);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return result;
}

std::string KeyMaterial::publicDer() const
{
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &der);
    if (length <= 0) {
        fail(NTE_BAD_KEY);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

std::string KeyMaterial::sign(const std::string &digest, ALG_ID hashAlgorithm) const
{
    auto context = signingContext(key_.get(), algorithm_, hashAlgorithm, digest.size(), true);
    const auto *data = reinterpret_cast<const unsigned char *>(digest.data());
    std::size_t length = 0;
    if (EVP_PKEY_sign(context.get(), nullptr, &length, data, digest.size()) != 1) {
        fail(NTE_BAD_KEY);
    }
    std::string signature(length, '\0');
    if (EVP_PKEY_sign(context.get(),
                      reinterpret_cast<unsigned char *>(&signature[0]),
                      &length,
                      data,
                      digest.size())
        != 1) {
        fail(NTE_BAD_KEY);
    }
    signature.resize(length);
    return signature;
}

bool KeyMaterial::verify(const std::string &digest,
                         const std::string &signature,
                         ALG_ID hashAlgorithm) const
{
    auto context = signingContext(key_.get(), algorithm_, hashAlgorithm, digest.size(), false);
    return EVP_PKEY_verify(context.get(),
                           reinterpret_cast<const unsigned char *>(signature.data()),
                           signature.size(),
                           reinterpret_cast<const unsigned char *>(digest.data()),
                           digest.size())
           == 1;
}

bool KeyMaterial::samePublicKey(const KeyMaterial &other) const
{
    return publicDer() == other.publicDer();
}

KeyAlgorithm keyAlgorithmFromName(const std::string &name)
{
    if (name == "gost2001") {
        return KeyAlgorithm::Gost2001;
    }
    if (name == "gost2012_256") {
        return KeyAlgorithm::Gost2012_256;
    }
    if (name == "gost2012_512") {
        return KeyAlgorithm::Gost2012_512;
    }
    if (name == "rsa") {
        return KeyAlgorithm::Rsa;
    }
    return KeyAlgorithm::None;
}

std::string keyAlgorithmName(KeyAlgorithm algorithm)
{
    switch (algorithm) {
    case KeyAlgorithm::Gost2001:
        return "gost2001";
    case KeyAlgorithm::Gost2012_256:
        return "gost2012_256";
    case KeyAlgorithm::Gost2012_512:
        return "gost2012_512";
    case KeyAlgorithm::Rsa:
        return "rsa";
    default:
        return "";
    }
}

ALG_ID keyAlgorithmId(KeyAlgorithm algorithm, DWORD keySpec)
{
    const bool exchange = keySpec == AT_KEYEXCHANGE;
    switch (algorithm) {
    case KeyAlgorithm::Gost2001:
        return exchange ? CALG_DH_EL_SF : CALG_GR3410EL;
    case KeyAlgorithm::Gost2012_256:
        return exchange ? CALG_DH_GR3410_12_256_SF : CALG_GR3410_12_256;
    case KeyAlgorithm::Gost2012_512:
        return exchange ? CALG_DH_GR3410_12_512_SF : CALG_GR3410_12_512;
    case KeyAlgorithm::Rsa:
        return exchange ? CALG_RSA_KEYX : CALG_RSA_SIGN;
    default:
        return 0;
    }
}

} // namespace orvalen::plugin::wincrypt::standin
