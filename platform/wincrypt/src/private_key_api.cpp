// The private key of a certificate: the container that its key-provider property names.

#include "api_error.h"
#include "der.h"
#include "runtime.h"

#include <vector>

using namespace orvalen::plugin::wincrypt::standin;

// Turns the certificate's stored key-provider property into an open context: reads the property,
// acquires the container it names and, on request, checks that the container's key matches the
// certificate. The output parameters are written last, so a call that fails leaves them as they
// were.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert,
                                       DWORD dwFlags,
                                       void *pvParameters,
                                       HCRYPTPROV *phCryptProv,
                                       DWORD *pdwKeySpec,
                                       BOOL *pfCallerFreeProv)
{
    return guardedBool([&] {
        constexpr DWORD known = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG
                                | CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG;
        if (pCert == nullptr || pCert->pCertInfo == nullptr || phCryptProv == nullptr
            || pvParameters != nullptr || (dwFlags & ~known) != 0) {
            fail(E_INVALIDARG);
        }
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            fail(CRYPT_E_NO_KEY_PROPERTY);
        }
        // The first call gives the size, the second fills the buffer. The info reference below is
        // a view into this buffer, which therefore has to live until the container has been
        // acquired.
        std::vector<BYTE> buffer(size);
        if (!CertGetCertificateContextProperty(
                pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
            fail(CRYPT_E_NO_KEY_PROPERTY);
        }
        const auto &info = *reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buffer.data());
        // Of the stored flags only the machine store counts: a property with CRYPT_NEWKEYSET |
        // CRYPT_MACHINE_KEYSET yields CRYPT_MACHINE_KEYSET, so this call opens a container but
        // cannot create or delete one.
        DWORD acquireFlags = info.dwFlags & CRYPT_MACHINE_KEYSET;
        if ((dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) != 0) {
            acquireFlags |= CRYPT_SILENT;
        }
        HCRYPTPROV handle = 0;
        if (!CryptAcquireContextW(&handle,
                                  info.pwszContainerName,
                                  info.pwszProvName,
                                  info.dwProvType,
                                  acquireFlags)) {
            fail(GetLastError());
        }
        const DWORD keySpec = info.dwKeySpec;
        if ((dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) != 0) {
            // The handle is already registered here and the caller has not received it, so a
            // failed comparison must release it before the error goes on.
            try {
                const auto context = Runtime::providers().find(handle, NTE_BAD_UID);
                context->requireKey(keySpec,
                                    *KeyMaterial::fromPublicDer(
                                        joinPublicKeyInfo(pCert->pCertInfo->SubjectPublicKeyInfo)));
            } catch (...) {
                CryptReleaseContext(handle, 0);
                throw;
            }
        }
        *phCryptProv = handle;
        if (pdwKeySpec != nullptr) {
            *pdwKeySpec = keySpec;
        }
        if (pfCallerFreeProv != nullptr) {
            *pfCallerFreeProv = TRUE;
        }
    });
}
