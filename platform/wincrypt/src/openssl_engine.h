#pragma once

#include "wincrypt/wincrypt_types.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

struct OpensslDeleter
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }

    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }

    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }

    void operator()(X509 *p) const { X509_free(p); }

    void operator()(BIO *p) const { BIO_free(p); }

    void operator()(X509_SIG *p) const { X509_SIG_free(p); }

    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }

    void operator()(X509_PUBKEY *p) const { X509_PUBKEY_free(p); }

    void operator()(ASN1_OBJECT *p) const { ASN1_OBJECT_free(p); }
};

template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter>;

/// The GOST engine, loaded and made the default for its algorithms once per process; the
/// provider DLL failure code when it cannot be loaded.
ENGINE *gostEngine();

/// The digest of a CryptoAPI hash algorithm id, or null when the stand-in has none for it.
const EVP_MD *digestFor(ALG_ID algorithm);

/// The DER text form of an OID ("1.2.643.7.1.1.2.2").
std::string objectText(const ASN1_OBJECT *object);

/// Bytes of a memory BIO.
std::string bioBytes(BIO *bio);

} // namespace orvalen::plugin::wincrypt::standin
