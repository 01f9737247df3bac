#pragma once

// The one way into CryptoAPI. Each wrapper bears the name of the Windows function it calls:
// it first makes sure that the CryptoAPI libraries are present (CryptoException 30004 when
// they are not, on every call, before Windows is touched), holds the process-wide loader
// while the call runs and hands back the Windows result unchanged. Wrappers never throw for
// a failed Windows call, never log and never read the last error: the callers do.
//
// On this platform "the libraries are present" means that the system folder, the CryptoAPI
// stand-in's root folder, can be had (PathRegistry::system32Dir makes it on first use), as
// CryptoAPI is on every Windows machine; without the installed-provider list that
// PathRegistry::advapi32Library names, no CSP is installed. The answer is found once per
// process and never recomputed.

#include "crypto/wincrypt/aligned_bytes.h"
#include "wincrypt/wincrypt.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <map>
#include <string>

namespace orvalen::plugin::wincrypt {

/// Stands for the loaded CryptoAPI libraries: one object per process, made on the first
/// wrapper call and kept until the process ends. Every wrapper holds a reference to it
/// while its Windows call runs.
class WincryptLoader final
{
public:
    WincryptLoader() = default;
    WincryptLoader(const WincryptLoader &) = delete;
    WincryptLoader &operator=(const WincryptLoader &) = delete;

    /// The process's loader, made once (thread-safe).
    static boost::shared_ptr<WincryptLoader> instance();
};

/// Texts a provider name may contain (Windows-1251), with the name to report instead.
extern const std::map<std::string, std::string> providerNameAliases;

/// Applies `providerNameAliases` in key order: every key found in the current name replaces
/// the whole name with its value.
std::string applyProviderNameAliases(std::string name);

// Wrappers that pass every argument through.
BOOL CryptAcquireContextW(
    ::HCRYPTPROV *provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags);
BOOL CryptEncodeObject(
    DWORD encoding, LPCSTR structType, const void *structure, BYTE *encoded, DWORD *size);
BOOL CryptGetProvParam(::HCRYPTPROV provider, DWORD param, BYTE *data, DWORD *size, DWORD flags);
BOOL CryptGetUserKey(::HCRYPTPROV provider, DWORD keySpec, ::HCRYPTKEY *key);
BOOL CryptSetProvParam(::HCRYPTPROV provider, DWORD param, const BYTE *data, DWORD flags);
BOOL CryptMsgUpdate(::HCRYPTMSG message, const BYTE *data, DWORD size, BOOL final);
PCERT_EXTENSION CertFindExtension(LPCSTR oid, DWORD count, CERT_EXTENSION *extensions);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate,
                                       DWORD propertyId,
                                       void *data,
                                       DWORD *size);
PCCERT_CONTEXT CertEnumCertificatesInStore(::HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT certificate);
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT certificate);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
HLOCAL LocalFree(HLOCAL memory);

// Wrappers that fix some arguments.
/// Flags 0; a zero handle answers TRUE without a call.
BOOL CryptReleaseContext(::HCRYPTPROV provider);
/// No provider handle, flags 0.
::HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encoding, const void *parameter);
/// The current user's system store of that name; no provider handle.
::HCERTSTORE CertOpenSystemStoreA(LPCSTR name);
/// Flags 0; a null store answers TRUE without a call.
BOOL CertCloseStore(::HCERTSTORE store);
/// Flags 0: the extension and the property together.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT certificate, PCERT_ENHKEY_USAGE usage, DWORD *size);
/// Flags 0 unless given, no reserved parameter.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate,
                                       ::HCRYPTPROV *provider,
                                       DWORD *keySpec,
                                       BOOL *callerFree,
                                       DWORD flags = 0);
/// Reserved NULL, flags 0.
BOOL CryptContextAddRef(::HCRYPTPROV provider);
/// X509 and PKCS#7 encoding, a signed message, no inner content type.
::HCRYPTMSG CryptMsgOpenToEncode(DWORD flags, const void *signedInfo, PCMSG_STREAM_INFO streamInfo);
/// X509 and PKCS#7 encoding, the type taken from the data, no provider, no recipient.
::HCRYPTMSG CryptMsgOpenToDecode(DWORD flags, PCMSG_STREAM_INFO streamInfo);
/// Index 0 unless given (the signer of a signer's parameter).
BOOL CryptMsgGetParam(
    ::HCRYPTMSG message, DWORD paramType, void *data, DWORD *size, DWORD index = 0);
/// Flags 0, CMSG_CTRL_VERIFY_SIGNATURE.
BOOL CryptMsgControl(::HCRYPTMSG message, const void *parameter);
/// Flags 0, CMSG_CTRL_VERIFY_SIGNATURE_EX: the signer of that index, checked with the key of
/// the certificate.
BOOL CryptMsgControl(::HCRYPTMSG message, DWORD signerIndex, PCCERT_CONTEXT signer);
BOOL CryptMsgClose(::HCRYPTMSG message);
/// By OID text, in any group.
PCCRYPT_OID_INFO CryptFindOIDInfo(const char *oid);
/// X509 and PKCS#7 encoding.
BOOL CryptExportPublicKeyInfo(::HCRYPTPROV provider,
                              DWORD keySpec,
                              PCERT_PUBLIC_KEY_INFO info,
                              DWORD *size);
/// X509 and PKCS#7 encoding.
BOOL CryptImportPublicKeyInfo(::HCRYPTPROV provider, PCERT_PUBLIC_KEY_INFO info, ::HCRYPTKEY *key);
/// Flags 0.
BOOL CryptDecodeObject(DWORD encoding,
                       LPCSTR structType,
                       const BYTE *encoded,
                       DWORD encodedSize,
                       void *structure,
                       DWORD *size);
/// No key, flags 0.
BOOL CryptCreateHash(::HCRYPTPROV provider, ALG_ID algorithm, ::HCRYPTHASH *hash);
/// Flags 0.
BOOL CryptHashData(::HCRYPTHASH hash, const BYTE *data, DWORD size);
/// HP_HASHVAL, flags 0.
BOOL CryptGetHashParam(::HCRYPTHASH hash, BYTE *data, DWORD *size);
/// HP_HASHVAL, flags 0: the hash takes `digest` as its value (a digest made elsewhere).
BOOL CryptSetHashParam(::HCRYPTHASH hash, const BYTE *digest);
BOOL CryptDestroyHash(::HCRYPTHASH hash);
/// AT_KEYEXCHANGE.
BOOL CryptGenKey(::HCRYPTPROV provider, DWORD flags, ::HCRYPTKEY *key);
/// KP_CERTIFICATE, flags 0.
BOOL CryptGetKeyParam(::HCRYPTKEY key, BYTE *data, DWORD *size);
/// KP_CERTIFICATE, flags 0.
BOOL CryptSetKeyParam(::HCRYPTKEY key, const BYTE *data);
BOOL CryptDestroyKey(::HCRYPTKEY key);
/// No description, flags 0.
BOOL CryptSignHashA(::HCRYPTHASH hash, DWORD keySpec, BYTE *signature, DWORD *size);
/// No description, flags 0.
BOOL CryptVerifySignatureA(::HCRYPTHASH hash,
                           const BYTE *signature,
                           DWORD size,
                           ::HCRYPTKEY publicKey);
/// AT_KEYEXCHANGE, X509 encoding, X509_CERT_REQUEST_TO_BE_SIGNED, no hash auxiliary data.
BOOL CryptSignAndEncodeCertificate(::HCRYPTPROV provider,
                                   const void *structure,
                                   PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm,
                                   BYTE *encoded,
                                   DWORD *size);
/// No provider, CALG_SHA1, flags 0.
BOOL CryptHashCertificate(const BYTE *encoded, DWORD encodedSize, BYTE *hash, DWORD *size);
/// X509 and PKCS#7 encoding.
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(::HCERTSTORE store, PCERT_INFO certificateId);
/// CERT_OID_NAME_STR with the semicolon and no-quoting flags.
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB *name, LPWSTR text, DWORD size);
/// CERT_NAME_ATTR_TYPE.
DWORD CertGetNameStringW(
    PCCERT_CONTEXT certificate, DWORD flags, void *typeParameter, LPWSTR text, DWORD size);
/// X509 and PKCS#7 encoding.
PCCERT_CONTEXT CertCreateCertificateContext(const BYTE *encoded, DWORD size);
/// Flags 0.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT certificate,
                                       DWORD propertyId,
                                       const void *data);
/// CERT_STORE_ADD_REPLACE_EXISTING, no output context.
BOOL CertAddCertificateContextToStore(::HCERTSTORE store, PCCERT_CONTEXT certificate);
/// X509 and PKCS#7 encoding, flags 0, CERT_FIND_EXISTING, no previous context.
PCCERT_CONTEXT CertFindCertificateInStore(::HCERTSTORE store, PCCERT_CONTEXT certificate);
/// Default engine, current time, no additional store, revocation from the cache only.
BOOL CertGetCertificateChain(PCCERT_CONTEXT certificate,
                             PCERT_CHAIN_PARA parameters,
                             PCCERT_CHAIN_CONTEXT *chain);
/// The system's text of a message id in an allocated buffer (released with LocalFree);
/// answers the number of characters.
DWORD FormatMessageA(DWORD messageId, LPSTR *buffer);
/// The thread's last error; 0, without asking the system, until a wrapper has passed the
/// presence check. Never throws.
DWORD GetLastError();
/// Clears the thread's last error (ERROR_SUCCESS); does nothing until a wrapper has passed
/// the presence check.
void SetLastError();

// Size-then-data calls. Those answering a structure give it in aligned storage of the full
// size asked, which never moves; the structure's pointers into it live as long as it does.
/// Length size - 1 (the zero of a text dropped); PP_NAME gets the provider-name aliases;
/// empty on any failure.
std::string CryptGetProvParamEx(::HCRYPTPROV provider, DWORD param);
/// The decoded structure, all the bytes written, when its size is 2 to 102400; else empty.
AlignedBytes CryptDecodeObjectEx(DWORD encoding, LPCSTR structType, boost::string_view encoded);
/// The property, all its bytes, when its size is 2 to 102400; else empty.
AlignedBytes CertGetCertificateContextPropertyEx(PCCERT_CONTEXT certificate, DWORD propertyId);
/// The DER certificate stored with the key; empty on any failure.
std::string CryptGetKeyParamEx(::HCRYPTKEY key);
/// A CERT_PUBLIC_KEY_INFO (2 to 102400 bytes, else empty). Throws SystemException when a
/// call fails.
AlignedBytes CryptExportPublicKeyInfoEx(::HCRYPTPROV provider, DWORD keySpec);
/// The encoded bytes (empty for size 0). Throws SystemException when a call fails.
std::string CryptEncodeObjectEx(DWORD encoding, LPCSTR structType, const void *structure);

/// Every installed provider by type, names with their aliases applied, in UTF-16 (wide) text;
/// providers of one type keep the order Windows lists them in. Enumerates on every call; a
/// failed Windows call ends or skips, it never throws.
std::multimap<unsigned long, std::wstring> CryptEnumProvidersEx();

} // namespace orvalen::plugin::wincrypt
