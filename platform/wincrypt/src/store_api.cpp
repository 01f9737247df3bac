// Certificate stores: memory stores, per-user system stores and stores over a message.
#include "api_error.h"
#include "certificate_block.h"
#include "certificate_store.h"
#include "context_registry.h"
#include "store_registry.h"
#include "text.h"
#include "wincrypt/wincrypt.h"

#include <cstring>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

// Compares the raw encoded bytes, so an issuer name matches only when it is encoded identically,
// not when it merely reads the same.
bool sameIssuerAndSerial(const CertificateBlock &block, const CERT_INFO &id)
{
    const CERT_INFO &info = *block.context()->pCertInfo;
    // The lengths are compared first. With equal lengths, memcmp stays inside both blobs.
    return info.Issuer.cbData == id.Issuer.cbData
           && info.SerialNumber.cbData == id.SerialNumber.cbData
           && std::memcmp(info.Issuer.pbData, id.Issuer.pbData, id.Issuer.cbData) == 0
           && std::memcmp(info.SerialNumber.pbData, id.SerialNumber.pbData, id.SerialNumber.cbData)
                  == 0;
}

/// The element after a previous context of the store; the previous context is released.
template <class Match>
PCCERT_CONTEXT nextInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT previous, Match &&match)
{
    // The handle is resolved to a shared pointer, which keeps the store alive during the search
    // even if another thread closes the handle.
    const auto store = StoreRegistry::find(hCertStore);
    std::shared_ptr<CertificateBlock> previousBlock;
    if (previous != nullptr) {
        // The shared pointer is taken before the release, which may drop the last reference. The
        // store still needs the block to find its position in the list.
        previousBlock = ContextRegistry::find(previous);
        ContextRegistry::release(previous);
    }
    // A null previous block starts the search at the first element.
    const auto next = store->next(previousBlock.get(), match);
    if (!next) {
        // Running out of elements is reported as an error too, so a caller ends its loop on the
        // null result and can tell the reason from CRYPT_E_NOT_FOUND.
        fail(CRYPT_E_NOT_FOUND);
    }
    return ContextRegistry::hand(next);
}

/// The first certificate of a SHA-1 (and of the encoding, when given): a store's own file
/// for it answers without the rest of the store being read.
PCCERT_CONTEXT
firstByThumbprint(HCERTSTORE hCertStore, const std::string &thumbprint, const std::string *encoded)
{
    const auto found = StoreRegistry::find(hCertStore)->findByThumbprint(thumbprint);
    // When an encoding is given, the thumbprint only locates the candidate and the full bytes
    // decide.
    if (!found || (encoded != nullptr && found->encoded() != *encoded)) {
        fail(CRYPT_E_NOT_FOUND);
    }
    return ContextRegistry::hand(found);
}

} // namespace

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider,
                         DWORD dwEncodingType,
                         HCRYPTPROV hCryptProv,
                         DWORD dwFlags,
                         const void *pvPara)
{
    return guarded<HCERTSTORE>(nullptr, [&] {
        // The predefined providers are small integers cast to string pointers. They are compared
        // as numbers and must not be dereferenced. A pointer to a real provider name matches none
        // of them and ends in ERROR_FILE_NOT_FOUND.
        const auto kind = reinterpret_cast<ULONG_PTR>(lpszStoreProvider);
        if (kind == reinterpret_cast<ULONG_PTR>(CERT_STORE_PROV_MEMORY)) {
            return StoreRegistry::open(CertificateStore::memory());
        }
        if (kind == reinterpret_cast<ULONG_PTR>(CERT_STORE_PROV_SYSTEM_A)
            || kind == reinterpret_cast<ULONG_PTR>(CERT_STORE_PROV_SYSTEM_W)) {
            if (pvPara == nullptr) {
                fail(E_INVALIDARG);
            }
            // The mask keeps the store location, bits 16 to 23 of the flags. The current user is
            // 0x00010000, and no location at all is accepted as well. The local machine,
            // 0x00020000, is refused.
            const DWORD location = dwFlags & 0x00FF0000u;
            if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) {
                fail(ERROR_ACCESS_DENIED);
            }
            // The provider constant alone tells whether pvPara points to wide or Windows-1251
            // text, so a caller that mixes them up has its name misread.
            const std::string name = kind == reinterpret_cast<ULONG_PTR>(CERT_STORE_PROV_SYSTEM_W)
                                         ? wideToUtf8(static_cast<const wchar_t *>(pvPara))
                                         : cp1251ToUtf8(static_cast<const char *>(pvPara));
            return StoreRegistry::open(
                CertificateStore::system(name,
                                         (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0,
                                         (dwFlags & CERT_STORE_READONLY_FLAG) != 0));
        }
        // For this provider pvPara is the message handle itself, passed as a const pointer, hence
        // the cast.
        if (kind == reinterpret_cast<ULONG_PTR>(CERT_STORE_PROV_MSG)) {
            return StoreRegistry::open(CertificateStore::ofMessage(const_cast<HCRYPTMSG>(pvPara)));
        }
        fail(ERROR_FILE_NOT_FOUND);
    });
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol)
{
    // Neither the open-existing nor the read-only flag is passed, so both arguments of
    // CertificateStore::system are false on this path.
    return CertOpenStore(
        CERT_STORE_PROV_SYSTEM_A, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags)
{
    return guardedBool([&] {
        // Closing a null handle succeeds and does nothing.
        if (hCertStore != nullptr) {
            StoreRegistry::close(hCertStore);
        }
    });
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    // The predicate accepts every certificate, so repeated calls walk the store. Each call takes
    // over the context passed as previous, which the caller must not free or use again.
    return guarded<PCCERT_CONTEXT>(nullptr, [&] {
        return nextInStore(
            hCertStore, pPrevCertContext, [](const CertificateBlock &) { return true; });
    });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore,
                                          DWORD dwCertEncodingType,
                                          DWORD dwFindFlags,
                                          DWORD dwFindType,
                                          const void *pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext)
{
    return guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
        switch (dwFindType) {
        case CERT_FIND_ANY:
            return nextInStore(
                hCertStore, pPrevCertContext, [](const CertificateBlock &) { return true; });
        case CERT_FIND_EXISTING: {
            // The shared pointer and the copied encoding keep the search value valid even if the
            // caller passes the same context as the previous one and it is released during the
            // search.
            const auto wanted = ContextRegistry::find(static_cast<PCCERT_CONTEXT>(pvFindPara));
            const std::string encoded = wanted->encoded();
            // Only the first search can go by thumbprint. A continued one has to walk on from the
            // previous context's position.
            if (pPrevCertContext == nullptr) {
                return firstByThumbprint(hCertStore, wanted->thumbprint(), &encoded);
            }
            return nextInStore(hCertStore, pPrevCertContext, [&](const CertificateBlock &block) {
                return block.encoded() == encoded;
            });
        }
        case CERT_FIND_SHA1_HASH: {
            const auto *hash = static_cast<const CRYPT_HASH_BLOB *>(pvFindPara);
            // A null blob or null data is refused before the bytes are copied below.
            if (hash == nullptr || hash->pbData == nullptr) {
                fail(E_INVALIDARG);
            }
            // The blob holds the raw hash bytes, not hexadecimal text, and is compared with the
            // thumbprint in that form.
            const std::string wanted(reinterpret_cast<const char *>(hash->pbData), hash->cbData);
            if (pPrevCertContext == nullptr) {
                return firstByThumbprint(hCertStore, wanted, nullptr);
            }
            return nextInStore(hCertStore, pPrevCertContext, [&](const CertificateBlock &block) {
                return block.thumbprint() == wanted;
            });
        }
        default:
            fail(E_INVALIDARG);
        }
    });
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore,
                                                  DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId)
{
    return guarded<PCCERT_CONTEXT>(nullptr, [&] {
        if (pCertId == nullptr) {
            fail(E_INVALIDARG);
        }
        // The null previous context makes this a single lookup from the start of the store, which
        // returns the first match.
        return nextInStore(hCertStore, nullptr, [&](const CertificateBlock &block) {
            return sameIssuerAndSerial(block, *pCertId);
        });
    });
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                      PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition,
                                      PCCERT_CONTEXT *ppStoreContext)
{
    return guardedBool([&] {
        // The output is cleared before anything can fail, so after an error the caller finds null
        // there and not a stale pointer.
        if (ppStoreContext != nullptr) {
            *ppStoreContext = nullptr;
        }
        const auto store = StoreRegistry::find(hCertStore);
        // What comes back is the store's element, which need not be the context passed in. A
        // context for it is handed out below only if the caller gave a place for it, since
        // otherwise nobody could release it.
        const auto element = store->add(*ContextRegistry::find(pCertContext), dwAddDisposition);
        if (ppStoreContext != nullptr) {
            *ppStoreContext = ContextRegistry::hand(element);
        }
    });
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext)
{
    return guardedBool([&] {
        const auto block = ContextRegistry::find(pCertContext);
        // The caller's context is given up whether or not the certificate belongs to a store. The
        // block pointer taken above keeps the certificate alive for the removal that follows.
        ContextRegistry::release(pCertContext);
        if (const auto store = block->store()) {
            store->remove(*block);
        }
    });
}
