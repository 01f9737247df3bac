#include "openssl_engine.h"

#include "api_error.h"

#include <openssl/objects.h>

#include <mutex>

namespace orvalen::plugin::wincrypt::standin {

namespace {

/// Another engine made default for a while (the token engine of a time-stamp check) leaves
/// the GOST methods unregistered when it is unloaded: register this engine's again.
void restoreDefaults(ENGINE *engine)
{
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    ENGINE *current = ENGINE_get_pkey_asn1_meth_engine(NID_id_GostR3410_2012_256);
    if (current != nullptr) {
        ENGINE_finish(current);
    }
    if (current != engine) {
        ENGINE_set_default(engine, ENGINE_METHOD_ALL);
    }
}

} // namespace

ENGINE *gostEngine()
{
    static ENGINE *engine = [] {
        ENGINE *e = ENGINE_by_id("gost");
        if (e == nullptr) {
            return static_cast<ENGINE *>(nullptr);
        }
        if (ENGINE_init(e) != 1) {
            ENGINE_free(e);
            return static_cast<ENGINE *>(nullptr);
        }
        // Registers the engine's GOST digests, ciphers and key methods as the defaults, so
        // that every GOST operation of the process (also key decoding) uses this engine.
        if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
            ENGINE_finish(e);
            ENGINE_free(e);
            return static_cast<ENGINE *>(nullptr);
        }
        return e;
    }();
    if (engine == nullptr) {
        fail(NTE_PROVIDER_DLL_FAIL);
    }
    restoreDefaults(engine);
    return engine;
}

const EVP_MD *digestFor(ALG_ID algorithm)
{
    switch (algorithm) {
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_SHA_384:
        return EVP_sha384();
    case CALG_SHA_512:
        return EVP_sha512();
    case CALG_GR3411:
        return ENGINE_get_digest(gostEngine(), NID_id_GostR3411_94);
    case CALG_GR3411_2012_256:
        return ENGINE_get_digest(gostEngine(), NID_id_GostR3411_2012_256);
    case CALG_GR3411_2012_512:
        return ENGINE_get_digest(gostEngine(), NID_id_GostR3411_2012_512);
    default:
        return nullptr;
    }
}

std::string objectText(const ASN1_OBJECT *object)
{
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length <= 0 || length >= static_cast<int>(sizeof buffer)) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace orvalen::plugin::wincrypt::standin
