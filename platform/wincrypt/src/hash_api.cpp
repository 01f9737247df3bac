// Hashes, signatures of hashes and the OID database.
#include "api_error.h"
#include "runtime.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <cstring>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

// Looks up algorithms in a fixed OID table and carries hash objects from creation to a signature
// or its check. A hash object keeps a running digest until its value is first needed; the value is
// then cached and further data is refused. Calls that feed, read or set the digest hold the
// object's mutex, while signing and verifying copy the value out under it and use the key
// afterwards. Signatures cross the API in the reverse of the byte order the keys work with.
// Certificate hashing stands apart: it works in one step and needs no hash object.
CRYPT_OID_INFO oidInfo(LPCSTR oid, LPCWSTR name, DWORD group, ALG_ID algorithm)
{
    // The empty braces zero the members that are not assigned below.
    CRYPT_OID_INFO info{};
    info.cbSize = sizeof info;
    // Both strings are stored as bare pointers, so they must outlive the table; the string
    // literals passed in do.
    info.pszOID = oid;
    info.pwszName = name;
    info.dwGroupId = group;
    info.Algid = algorithm;
    return info;
}

const std::vector<CRYPT_OID_INFO> &oidInfos()
{
    // Built once on first use and not changed afterwards, because CryptFindOIDInfo hands out
    // pointers to the elements. Order matters where an Algid occurs twice: CALG_SHA1 without a
    // group finds "sha1", since that entry stands before "sha1RSA".
    static const std::vector<CRYPT_OID_INFO> infos = {
        oidInfo("1.2.840.113549.2.5", L"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5),
        oidInfo("1.3.14.3.2.26", L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1),
        oidInfo("2.16.840.1.101.3.4.2.1", L"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256),
        oidInfo("2.16.840.1.101.3.4.2.2", L"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384),
        oidInfo("2.16.840.1.101.3.4.2.3", L"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512),
        oidInfo("1.2.643.2.2.9", L"ГОСТ Р 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411),
        oidInfo("1.2.643.7.1.1.2.2",
                L"ГОСТ Р 34.11-2012 256 бит",
                CRYPT_HASH_ALG_OID_GROUP_ID,
                CALG_GR3411_2012_256),
        oidInfo("1.2.643.7.1.1.2.3",
                L"ГОСТ Р 34.11-2012 512 бит",
                CRYPT_HASH_ALG_OID_GROUP_ID,
                CALG_GR3411_2012_512),
        oidInfo("1.2.643.2.2.21", L"ГОСТ 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147),
        oidInfo("2.16.840.1.101.3.4.1.42", L"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_256),
        oidInfo("1.2.840.113549.1.1.1", L"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX),
        oidInfo(
            "1.2.643.2.2.19", L"ГОСТ Р 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL),
        oidInfo("1.2.643.7.1.1.1.1",
                L"ГОСТ Р 34.10-2012 256 бит",
                CRYPT_PUBKEY_ALG_OID_GROUP_ID,
                CALG_GR3410_12_256),
        oidInfo("1.2.643.7.1.1.1.2",
                L"ГОСТ Р 34.10-2012 512 бит",
                CRYPT_PUBKEY_ALG_OID_GROUP_ID,
                CALG_GR3410_12_512),
        oidInfo("1.2.840.113549.1.1.5", L"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1),
        oidInfo("1.2.840.113549.1.1.11", L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256),
        oidInfo("1.2.840.113549.1.1.12", L"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384),
        oidInfo("1.2.840.113549.1.1.13", L"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512),
        oidInfo(
            "1.2.643.2.2.3", L"ГОСТ Р 34.11/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411),
        oidInfo("1.2.643.7.1.1.3.2",
                L"ГОСТ Р 34.11-2012/34.10-2012 256 бит",
                CRYPT_SIGN_ALG_OID_GROUP_ID,
                CALG_GR3411_2012_256),
        oidInfo("1.2.643.7.1.1.3.3",
                L"ГОСТ Р 34.11-2012/34.10-2012 512 бит",
                CRYPT_SIGN_ALG_OID_GROUP_ID,
                CALG_GR3411_2012_512),
    };
    return infos;
}

/// The digest of a hash object, finishing it on first use.
const std::string &finishedValue(HashObject &hash)
{
    // The caller must hold hash.mutex. EVP_DigestFinal_ex may run only once per initialised
    // context, so the flag sends later calls to the cached value. The returned reference points
    // into the object and should be copied before the lock is dropped.
    if (!hash.finished) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(hash.digest.get(), digest, &length) != 1) {
            fail(NTE_BAD_HASH);
        }
        hash.value.assign(reinterpret_cast<char *>(digest), length);
        hash.finished = true;
    }
    return hash.value;
}

// Takes a copy, so the caller's bytes stay as they are. Reversing twice restores the input, which
// lets one helper serve both signing and verifying: 01 02 03 becomes 03 02 01 and back.
std::string reversed(std::string bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Computes the signature length from public properties of the key, so that a size query can be
// answered without the private key. The result must agree with what sign returns, because
// CryptSignHashA checks the caller's buffer against it.
std::size_t signatureSize(const KeyMaterial &key)
{
    switch (key.algorithm()) {
    case KeyAlgorithm::Gost2012_512:
        return 128;
    case KeyAlgorithm::Rsa:
        // Rounds up to whole bytes: 2048 bits give 256 bytes, 2049 bits give 257.
        return (key.bits() + 7) / 8;
    // Takes in every algorithm not named above, so a new one with another signature length needs
    // its own case.
    default:
        return 64;
    }
}

} // namespace

// Returns the first matching entry of the static table, or null on failure. The entry belongs to
// the table and the caller must not free it.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void *pvKey, DWORD dwGroupId)
{
    return guarded<PCCRYPT_OID_INFO>(nullptr, [&]() -> PCCRYPT_OID_INFO {
        if (pvKey == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        for (const auto &info : oidInfos()) {
            // Group 0 searches all groups.
            if (dwGroupId != 0 && info.dwGroupId != dwGroupId) {
                continue;
            }
            // dwKeyType decides what pvKey points to, so each branch tests it before the cast. An
            // unknown key type matches nothing and ends in CRYPT_E_NOT_FOUND. Names are compared
            // exactly, so "SHA256" does not find "sha256".
            const bool match =
                (dwKeyType == CRYPT_OID_INFO_OID_KEY
                 && std::strcmp(info.pszOID, static_cast<const char *>(pvKey)) == 0)
                || (dwKeyType == CRYPT_OID_INFO_ALGID_KEY
                    && info.Algid == *static_cast<const ALG_ID *>(pvKey))
                || (dwKeyType == CRYPT_OID_INFO_NAME_KEY
                    && std::wcscmp(info.pwszName, static_cast<const wchar_t *>(pvKey)) == 0);
            if (match) {
                return &info;
            }
        }
        fail(CRYPT_E_NOT_FOUND);
    });
}

BOOL CryptCreateHash(
    HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash)
{
    return guardedBool([&] {
        if (phHash == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        *phHash = 0;
        const auto context = Runtime::providers().find(hProv, NTE_BAD_UID);
        // Keyed hashes are not supported, so a key handle is an error rather than being ignored.
        if (hKey != 0) {
            fail(NTE_BAD_KEY);
        }
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        // The provider must offer the algorithm and a digest must exist for it; either lack gives
        // the same NTE_BAD_ALGID.
        const EVP_MD *md = context->provider().offers(Algid) ? digestFor(Algid) : nullptr;
        if (md == nullptr) {
            fail(NTE_BAD_ALGID);
        }
        auto hash = std::make_shared<HashObject>();
        // The shared reference keeps the context alive after its provider handle is released, and
        // CryptSignHashA later reaches the key container through it.
        hash->context = context;
        hash->algorithm = Algid;
        hash->digest.reset(EVP_MD_CTX_new());
        // The object enters the handle table only after this succeeds, so on failure the caller's
        // handle stays 0.
        if (!hash->digest || EVP_DigestInit_ex(hash->digest.get(), md, nullptr) != 1) {
            fail(NTE_BAD_ALGID);
        }
        *phHash = Runtime::hashes().add(std::move(hash));
    });
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto hash = Runtime::hashes().find(hHash, NTE_BAD_HASH);
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        if (pbData == nullptr && dwDataLen != 0) {
            fail(ERROR_INVALID_PARAMETER);
        }
        // Held across both the check and the update, so no other thread can finish the digest in
        // between.
        std::lock_guard<std::mutex> lock(hash->mutex);
        if (hash->finished) {
            fail(NTE_BAD_HASH_STATE);
        }
        // Empty input counts as success and leaves the digest alone, but only on a hash that is
        // still open, since the state was checked first.
        if (dwDataLen != 0 && EVP_DigestUpdate(hash->digest.get(), pbData, dwDataLen) != 1) {
            fail(NTE_BAD_HASH);
        }
    });
}

BOOL CryptGetHashParam(
    HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto hash = Runtime::hashes().find(hHash, NTE_BAD_HASH);
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        std::lock_guard<std::mutex> lock(hash->mutex);
        switch (dwParam) {
        case HP_ALGID:
            answerDword(pbData, pdwDataLen, hash->algorithm);
            return;
        case HP_HASHSIZE:
            // The size follows from the digest algorithm, so this query leaves the hash open for
            // more data.
            answerDword(
                pbData, pdwDataLen, static_cast<DWORD>(EVP_MD_CTX_get_size(hash->digest.get())));
            return;
        case HP_HASHVAL:
            if (pbData == nullptr) {
                // The size alone does not finish the hash.
                answerSized(pbData,
                            pdwDataLen,
                            hash->finished
                                ? hash->value.size()
                                : static_cast<std::size_t>(EVP_MD_CTX_get_size(hash->digest.get())),
                            [](BYTE *) {});
                return;
            }
            // finishedValue runs before the buffer is looked at, so any request with a non-null
            // buffer closes the hash to further data.
            answerBytes(pbData, pdwDataLen, finishedValue(*hash));
            return;
        default:
            fail(NTE_BAD_TYPE);
        }
    });
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags)
{
    return guardedBool([&] {
        const auto hash = Runtime::hashes().find(hHash, NTE_BAD_HASH);
        if (dwParam != HP_HASHVAL) {
            fail(NTE_BAD_TYPE);
        }
        if (pbData == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        std::lock_guard<std::mutex> lock(hash->mutex);
        // The API passes no length, so pbData must hold a full digest of the object's algorithm,
        // for example 32 bytes for SHA-256.
        const auto size = static_cast<std::size_t>(EVP_MD_CTX_get_size(hash->digest.get()));
        hash->value.assign(reinterpret_cast<const char *>(pbData), size);
        // From here finishedValue returns the given bytes without touching the running digest, and
        // CryptHashData refuses more input. This is how a digest computed elsewhere gets signed or
        // verified.
        hash->finished = true;
    });
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    // Only the table's reference is dropped; a call still working on the object holds its own.
    return guardedBool([&] { Runtime::hashes().release(hHash, NTE_BAD_HASH); });
}

BOOL CryptSignHashA(HCRYPTHASH hHash,
                    DWORD dwKeySpec,
                    LPCSTR szDescription,
                    DWORD dwFlags,
                    BYTE *pbSignature,
                    DWORD *pdwSigLen)
{
    return guardedBool([&] {
        const auto hash = Runtime::hashes().find(hHash, NTE_BAD_HASH);
        if (szDescription != nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
            fail(NTE_BAD_KEY);
        }
        const KeyContainer &container = hash->context->container();
        // Asks the container for the public key only.
        const std::size_t size = signatureSize(*container.publicKey(dwKeySpec));
        if (pbSignature == nullptr) {
            // The size comes from the public key, so asking it needs no password.
            answerSized(pbSignature, pdwSigLen, size, [](BYTE *) {});
            return;
        }
        if (pdwSigLen == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        // A short buffer is reported, along with the size needed, before the private key is
        // requested and before the hash is finished, so the caller can simply retry.
        if (*pdwSigLen < size) {
            *pdwSigLen = static_cast<DWORD>(size);
            fail(ERROR_MORE_DATA);
        }
        // Fetched before the hash mutex is taken, so other users of the hash do not wait for it;
        // if it fails, the hash is still open.
        const auto key = hash->context->privateKey(dwKeySpec);
        std::string digest;
        {
            // The lock covers only the copy of the digest; signing runs without it.
            std::lock_guard<std::mutex> lock(hash->mutex);
            digest = finishedValue(*hash);
        }
        answerBytes(pbSignature, pdwSigLen, reversed(key->sign(digest, hash->algorithm)));
    });
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash,
                           const BYTE *pbSignature,
                           DWORD dwSigLen,
                           HCRYPTKEY hPubKey,
                           LPCSTR szDescription,
                           DWORD dwFlags)
{
    return guardedBool([&] {
        const auto hash = Runtime::hashes().find(hHash, NTE_BAD_HASH);
        const auto key = Runtime::keys().find(hPubKey, NTE_BAD_KEY);
        if (szDescription != nullptr || (pbSignature == nullptr && dwSigLen != 0)) {
            fail(ERROR_INVALID_PARAMETER);
        }
        if (dwFlags != 0) {
            fail(NTE_BAD_FLAGS);
        }
        std::string digest;
        {
            // As in signing, the digest is copied under the lock and the key works on the copy.
            // Verifying therefore finishes the hash too.
            std::lock_guard<std::mutex> lock(hash->mutex);
            digest = finishedValue(*hash);
        }
        const std::string signature(reinterpret_cast<const char *>(pbSignature), dwSigLen);
        bool valid = false;
        try {
            valid = key->publicKey->verify(digest, reversed(signature), hash->algorithm);
        } catch (const ApiError &error) {
            // NTE_BAD_KEY from verify is treated as a signature that does not match, so the caller
            // gets NTE_BAD_SIGNATURE. Other errors pass through unchanged.
            if (error.code() != NTE_BAD_KEY) {
                throw;
            }
        }
        if (!valid) {
            fail(NTE_BAD_SIGNATURE);
        }
    });
}

BOOL CryptHashCertificate(HCRYPTPROV hCryptProv,
                          ALG_ID Algid,
                          DWORD dwFlags,
                          const BYTE *pbEncoded,
                          DWORD cbEncoded,
                          BYTE *pbComputedHash,
                          DWORD *pcbComputedHash)
{
    return guardedBool([&] {
        if (pbEncoded == nullptr && cbEncoded != 0) {
            fail(ERROR_INVALID_PARAMETER);
        }
        // Algid 0 selects SHA-1.
        const EVP_MD *md = digestFor(Algid == 0 ? CALG_SHA1 : Algid);
        if (md == nullptr) {
            fail(NTE_BAD_ALGID);
        }
        // EVP_MAX_MD_SIZE has room for any OpenSSL digest; length then says how many bytes are
        // real, such as 20 for SHA-1.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(pbEncoded, cbEncoded, digest, &length, md, nullptr) != 1) {
            fail(NTE_BAD_HASH);
        }
        answerBytes(pbComputedHash, pcbComputedHash, digest, length);
    });
}
