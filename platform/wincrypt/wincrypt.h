#pragma once

// The CryptoAPI stand-in: the advapi32, crypt32 and kernel32 functions that the CryptoAPI
// back end calls, with Windows names, arguments and results, over OpenSSL 3 with the GOST
// engine and files under a root folder.
//
// Conventions, as on Windows: functions answer TRUE/FALSE (or a handle, a pointer, a count)
// and leave the reason in the thread's last error (GetLastError), in Windows numbering.
// Size-then-data calls answer the exact size when the buffer is null, and FALSE with
// ERROR_MORE_DATA (and the needed size) when the buffer is too small. The "A" functions take
// and give Windows-1251 text; the "W" functions take wchar_t text.

#include "wincrypt/wincrypt_constants.h"
#include "wincrypt/wincrypt_standin.h"
#include "wincrypt/wincrypt_types.h"

// Thread's last error and system messages.
WINCRYPT_API DWORD GetLastError(void);
WINCRYPT_API void SetLastError(DWORD dwErrCode);
/// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is an LPSTR* that receives a buffer to be
/// released with LocalFree. Texts are Windows-1251 and end with CR LF.
WINCRYPT_API DWORD FormatMessageA(DWORD dwFlags,
                                  LPCVOID lpSource,
                                  DWORD dwMessageId,
                                  DWORD dwLanguageId,
                                  LPSTR lpBuffer,
                                  DWORD nSize,
                                  va_list *Arguments);
/// Answers null on success, the block itself on failure.
WINCRYPT_API HLOCAL LocalFree(HLOCAL hMem);

// Providers and contexts.
WINCRYPT_API BOOL CryptEnumProvidersA(DWORD dwIndex,
                                      DWORD *pdwReserved,
                                      DWORD dwFlags,
                                      DWORD *pdwProvType,
                                      LPSTR szProvName,
                                      DWORD *pcbProvName);
WINCRYPT_API BOOL CryptAcquireContextW(
    HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags);
WINCRYPT_API BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
WINCRYPT_API BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags);
WINCRYPT_API BOOL
CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
WINCRYPT_API BOOL CryptSetProvParam(HCRYPTPROV hProv,
                                    DWORD dwParam,
                                    const BYTE *pbData,
                                    DWORD dwFlags);

// Keys.
WINCRYPT_API BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
WINCRYPT_API BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
WINCRYPT_API BOOL CryptDestroyKey(HCRYPTKEY hKey);
WINCRYPT_API BOOL
CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
/// KP_CERTIFICATE: pbData is a DER certificate (its length comes from its own header); the
/// certificate's public key must be the key's.
WINCRYPT_API BOOL CryptSetKeyParam(HCRYPTKEY hKey,
                                   DWORD dwParam,
                                   const BYTE *pbData,
                                   DWORD dwFlags);
/// The buffer receives a CERT_PUBLIC_KEY_INFO followed by the data its pointers refer to.
WINCRYPT_API BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv,
                                           DWORD dwKeySpec,
                                           DWORD dwCertEncodingType,
                                           PCERT_PUBLIC_KEY_INFO pInfo,
                                           DWORD *pcbInfo);
WINCRYPT_API BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv,
                                           DWORD dwCertEncodingType,
                                           PCERT_PUBLIC_KEY_INFO pInfo,
                                           HCRYPTKEY *phKey);

// Hashes and signatures.
/// Answers a static record, or null (CRYPT_E_NOT_FOUND) for an unknown key.
WINCRYPT_API PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void *pvKey, DWORD dwGroupId);
WINCRYPT_API BOOL
CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
WINCRYPT_API BOOL CryptHashData(HCRYPTHASH hHash,
                                const BYTE *pbData,
                                DWORD dwDataLen,
                                DWORD dwFlags);
WINCRYPT_API BOOL
CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
/// HP_HASHVAL sets the digest that the next signature or check uses.
WINCRYPT_API BOOL CryptSetHashParam(HCRYPTHASH hHash,
                                    DWORD dwParam,
                                    const BYTE *pbData,
                                    DWORD dwFlags);
WINCRYPT_API BOOL CryptDestroyHash(HCRYPTHASH hHash);
/// The signature is in CryptoAPI byte order: the reverse of the standard (OpenSSL) order.
WINCRYPT_API BOOL CryptSignHashA(HCRYPTHASH hHash,
                                 DWORD dwKeySpec,
                                 LPCSTR szDescription,
                                 DWORD dwFlags,
                                 BYTE *pbSignature,
                                 DWORD *pdwSigLen);
/// FALSE with NTE_BAD_SIGNATURE when the signature does not match.
WINCRYPT_API BOOL CryptVerifySignatureA(HCRYPTHASH hHash,
                                        const BYTE *pbSignature,
                                        DWORD dwSigLen,
                                        HCRYPTKEY hPubKey,
                                        LPCSTR szDescription,
                                        DWORD dwFlags);
WINCRYPT_API BOOL CryptHashCertificate(HCRYPTPROV hCryptProv,
                                       ALG_ID Algid,
                                       DWORD dwFlags,
                                       const BYTE *pbEncoded,
                                       DWORD cbEncoded,
                                       BYTE *pbComputedHash,
                                       DWORD *pcbComputedHash);

// Certificate contexts.
WINCRYPT_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                         const BYTE *pbCertEncoded,
                                                         DWORD cbCertEncoded);
WINCRYPT_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
WINCRYPT_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
/// CERT_KEY_PROV_INFO_PROP_ID takes a CRYPT_KEY_PROV_INFO*, the other properties a
/// CRYPT_DATA_BLOB* (a friendly name is wchar_t text with its terminating zero); null data
/// removes the property.
WINCRYPT_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                    DWORD dwPropId,
                                                    DWORD dwFlags,
                                                    const void *pvData);
WINCRYPT_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                    DWORD dwPropId,
                                                    void *pvData,
                                                    DWORD *pcbData);
WINCRYPT_API PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId,
                                               DWORD cExtensions,
                                               CERT_EXTENSION *rgExtensions);
WINCRYPT_API BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext,
                                          DWORD dwFlags,
                                          PCERT_ENHKEY_USAGE pUsage,
                                          DWORD *pcbUsage);
/// Answers the number of characters written (or needed, when psz is null or csz is 0),
/// the terminating zero included.
WINCRYPT_API DWORD CertNameToStrW(
    DWORD dwCertEncodingType, const CERT_NAME_BLOB *pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
WINCRYPT_API DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext,
                                      DWORD dwType,
                                      DWORD dwFlags,
                                      void *pvTypePara,
                                      LPWSTR pszNameString,
                                      DWORD cchNameString);

// Certificate stores.
WINCRYPT_API HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider,
                                      DWORD dwEncodingType,
                                      HCRYPTPROV hCryptProv,
                                      DWORD dwFlags,
                                      const void *pvPara);
WINCRYPT_API HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol);
WINCRYPT_API BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
WINCRYPT_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                        PCCERT_CONTEXT pPrevCertContext);
WINCRYPT_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore,
                                                       DWORD dwCertEncodingType,
                                                       DWORD dwFindFlags,
                                                       DWORD dwFindType,
                                                       const void *pvFindPara,
                                                       PCCERT_CONTEXT pPrevCertContext);
WINCRYPT_API PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore,
                                                               DWORD dwCertEncodingType,
                                                               PCERT_INFO pCertId);
WINCRYPT_API BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                   PCCERT_CONTEXT pCertContext,
                                                   DWORD dwAddDisposition,
                                                   PCCERT_CONTEXT *ppStoreContext);
/// Always releases the context it is given, also when it fails.
WINCRYPT_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// Cryptographic messages (CMS signed data).
/// Opens a signed message to encode: one signer with its signed attributes (content type and
/// message digest are added), the certificates given. With stream information the message is
/// written through its callback while the content is fed, with definite lengths when the
/// content length is given, else indefinite-length BER; without it CMSG_CONTENT_PARAM answers
/// the message after the final update. The signer's key is used at the final update.
WINCRYPT_API HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType,
                                            DWORD dwFlags,
                                            DWORD dwMsgType,
                                            const void *pvMsgEncodeInfo,
                                            LPSTR pszInnerContentObjID,
                                            PCMSG_STREAM_INFO pStreamInfo);
/// Opens a message to decode. With CMSG_DETACHED_FLAG the updates carry the message up to
/// its final update, then the detached content up to a second final update.
WINCRYPT_API HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType,
                                            DWORD dwFlags,
                                            DWORD dwMsgType,
                                            HCRYPTPROV hCryptProv,
                                            PCERT_INFO pRecipientInfo,
                                            PCMSG_STREAM_INFO pStreamInfo);
WINCRYPT_API BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg,
                                 const BYTE *pbData,
                                 DWORD cbData,
                                 BOOL fFinal);
WINCRYPT_API BOOL CryptMsgGetParam(
    HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData);
/// CMSG_CTRL_VERIFY_SIGNATURE: pvCtrlPara is the CERT_INFO of the signer's certificate, and
/// the first signer with its issuer and serial number is checked.
/// CMSG_CTRL_VERIFY_SIGNATURE_EX: pvCtrlPara is a CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA naming
/// one signer by its index (CRYPT_E_INVALID_INDEX past the last).
WINCRYPT_API BOOL CryptMsgControl(HCRYPTMSG hCryptMsg,
                                  DWORD dwFlags,
                                  DWORD dwCtrlType,
                                  const void *pvCtrlPara);
WINCRYPT_API BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

// Private keys of certificates.
/// Opens the key container named by the certificate's key-provider property
/// (CRYPT_E_NO_KEY_PROPERTY without one) and answers its provider handle, which the caller
/// releases, and the key spec. With CRYPT_ACQUIRE_COMPARE_KEY_FLAG the container's key must
/// be the certificate's public key (NTE_BAD_PUBLIC_KEY otherwise, NTE_NO_KEY without a key);
/// without it the key is first used, and checked, when it signs.
WINCRYPT_API BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert,
                                                    DWORD dwFlags,
                                                    void *pvParameters,
                                                    HCRYPTPROV *phCryptProv,
                                                    DWORD *pdwKeySpec,
                                                    BOOL *pfCallerFreeProv);

// Encoding and decoding of ASN.1 structures.
/// Encodes the structure that lpszStructType names as DER (size-then-data). Strings are
/// checked against their type (CRYPT_E_INVALID_NUMERIC_STRING, _PRINTABLE_STRING,
/// _IA5_STRING); an unknown structure type gives ERROR_FILE_NOT_FOUND.
WINCRYPT_API BOOL CryptEncodeObject(DWORD dwCertEncodingType,
                                    LPCSTR lpszStructType,
                                    const void *pvStructInfo,
                                    BYTE *pbEncoded,
                                    DWORD *pcbEncoded);
/// Decodes into the buffer: the structure first, then the data its pointers refer to.
/// Knows X509_KEY_USAGE, X509_NAME_VALUE (X509_ANY_STRING), X509_SEQUENCE_OF_ANY,
/// X509_INTEGER and X509_OCTET_STRING.
WINCRYPT_API BOOL CryptDecodeObject(DWORD dwCertEncodingType,
                                    LPCSTR lpszStructType,
                                    const BYTE *pbEncoded,
                                    DWORD cbEncoded,
                                    DWORD dwFlags,
                                    void *pvStructInfo,
                                    DWORD *pcbStructInfo);
/// Encodes the structure (X509_CERT_REQUEST_TO_BE_SIGNED), signs it with the context's key
/// of that spec and answers the signed DER (a PKCS#10 CertificationRequest).
WINCRYPT_API BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv,
                                                DWORD dwKeySpec,
                                                DWORD dwCertEncodingType,
                                                LPCSTR lpszStructType,
                                                const void *pvStructInfo,
                                                PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                                const void *pvHashAuxInfo,
                                                BYTE *pbEncoded,
                                                DWORD *pcbEncoded);

// Certificate chains.
/// Builds the chain of a certificate from local data only: intermediate certificates from
/// the "CA" store, the additional store and the "Root" store; trust from the "Root" store;
/// explicit distrust from the "Disallowed" store; revocation from the CRLs in the root
/// folder's "crls" folder. Nothing is fetched. The error bits are those of CryptoAPI
/// (CERT_TRUST_*). The chain engine must be null (the default engine); chain parameters whose
/// cbSize is smaller than sizeof(CERT_CHAIN_PARA) are refused with E_INVALIDARG.
WINCRYPT_API BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine,
                                          PCCERT_CONTEXT pCertContext,
                                          PFILETIME pTime,
                                          HCERTSTORE hAdditionalStore,
                                          PCERT_CHAIN_PARA pChainPara,
                                          DWORD dwFlags,
                                          void *pvReserved,
                                          PCCERT_CHAIN_CONTEXT *ppChainContext);
WINCRYPT_API void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
