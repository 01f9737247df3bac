#pragma once

// Base types of the CryptoAPI stand-in, spelled as the Windows API spells them. On this
// 64-bit platform DWORD stays 32 bits and WCHAR is the platform's wchar_t (UTF-32).

#include <cstdarg>
#include <cstdint>

#define WINCRYPT_API extern "C" __attribute__((visibility("default")))

typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uintptr_t ULONG_PTR;
typedef unsigned int ALG_ID;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef BYTE *PBYTE;
typedef DWORD *PDWORD;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef wchar_t *LPWSTR;
typedef const wchar_t *LPCWSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *HLOCAL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef void *HCERTSTORE;
typedef void *HCRYPTMSG;

/// A Windows FILETIME: 100-nanosecond ticks since 1601-01-01 UTC.
struct FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

typedef FILETIME *PFILETIME;

struct CRYPTOAPI_BLOB
{
    DWORD cbData;
    BYTE *pbData;
};

typedef CRYPTOAPI_BLOB CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB;
typedef CRYPTOAPI_BLOB CERT_NAME_BLOB, *PCERT_NAME_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DER_BLOB, *PCRYPT_DER_BLOB;

struct CRYPT_BIT_BLOB
{
    DWORD cbData;
    BYTE *pbData;
    DWORD cUnusedBits;
};

typedef CRYPT_BIT_BLOB *PCRYPT_BIT_BLOB;

struct CRYPT_ALGORITHM_IDENTIFIER
{
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

typedef CRYPT_ALGORITHM_IDENTIFIER *PCRYPT_ALGORITHM_IDENTIFIER;

struct CERT_PUBLIC_KEY_INFO
{
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

typedef CERT_PUBLIC_KEY_INFO *PCERT_PUBLIC_KEY_INFO;

struct CERT_EXTENSION
{
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};

typedef CERT_EXTENSION *PCERT_EXTENSION;
typedef const CERT_EXTENSION *PCCERT_EXTENSION;

/// The fields of a certificate. Blobs point into memory owned by the certificate context;
/// `SerialNumber` holds the serial's bytes least significant first; `Issuer` and `Subject`
/// hold the DER of the names; extension values hold the DER inside extnValue.
struct CERT_INFO
{
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};

typedef CERT_INFO *PCERT_INFO;

struct CERT_CONTEXT
{
    DWORD dwCertEncodingType;
    BYTE *pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};

typedef CERT_CONTEXT *PCERT_CONTEXT;
typedef const CERT_CONTEXT *PCCERT_CONTEXT;

struct CRYPT_KEY_PROV_PARAM
{
    DWORD dwParam;
    BYTE *pbData;
    DWORD cbData;
    DWORD dwFlags;
};

typedef CRYPT_KEY_PROV_PARAM *PCRYPT_KEY_PROV_PARAM;

/// The key-provider property of a certificate context: where its private key lives.
struct CRYPT_KEY_PROV_INFO
{
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
};

typedef CRYPT_KEY_PROV_INFO *PCRYPT_KEY_PROV_INFO;

struct CERT_ENHKEY_USAGE
{
    DWORD cUsageIdentifier;
    LPSTR *rgpszUsageIdentifier;
};

typedef CERT_ENHKEY_USAGE *PCERT_ENHKEY_USAGE;
typedef CERT_ENHKEY_USAGE CTL_USAGE, *PCTL_USAGE;

/// One record of the PP_ENUMALGS enumeration (32 bytes).
struct PROV_ENUMALGS
{
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
};

/// One record of the PP_ENUMALGS_EX enumeration.
struct PROV_ENUMALGS_EX
{
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
};

struct CRYPT_OID_INFO
{
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;

    union
    {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };

    CRYPT_DATA_BLOB ExtraInfo;
};

typedef CRYPT_OID_INFO *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO *PCCRYPT_OID_INFO;

typedef CRYPTOAPI_BLOB CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;
typedef CRYPTOAPI_BLOB CERT_BLOB, *PCERT_BLOB;
typedef CRYPTOAPI_BLOB CRL_BLOB, *PCRL_BLOB;

/// One attribute: its type and its values, each the DER of one value.
struct CRYPT_ATTRIBUTE
{
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
};

typedef CRYPT_ATTRIBUTE *PCRYPT_ATTRIBUTE;

/// One signer of a message to encode: the certificate that names it (issuer and serial
/// number), the provider and key spec of its private key, the digest algorithm and the
/// attributes to sign.
struct CMSG_SIGNER_ENCODE_INFO
{
    DWORD cbSize;
    PCERT_INFO pCertInfo;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void *pvHashAuxInfo;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
};

typedef CMSG_SIGNER_ENCODE_INFO *PCMSG_SIGNER_ENCODE_INFO;

struct CMSG_SIGNED_ENCODE_INFO
{
    DWORD cbSize;
    DWORD cSigners;
    PCMSG_SIGNER_ENCODE_INFO rgSigners;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
};

typedef CMSG_SIGNED_ENCODE_INFO *PCMSG_SIGNED_ENCODE_INFO;

/// Receives the bytes a streamed message produces (encoded message, or decoded content);
/// answers FALSE to stop the message.
typedef BOOL (*PFN_CMSG_STREAM_OUTPUT)(const void *pvArg, BYTE *pbData, DWORD cbData, BOOL fFinal);

struct CMSG_STREAM_INFO
{
    DWORD cbContent; ///< the content's length, or CMSG_INDEFINITE_LENGTH
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void *pvArg;
};

typedef CMSG_STREAM_INFO *PCMSG_STREAM_INFO;

/// CMSG_CTRL_VERIFY_SIGNATURE_EX: the signer of `dwSignerIndex` checked with the key that
/// `pvSigner` gives: a PCERT_PUBLIC_KEY_INFO for CMSG_VERIFY_SIGNER_PUBKEY, a PCCERT_CONTEXT
/// for CMSG_VERIFY_SIGNER_CERT. `hCryptProv` is not used.
struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA
{
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void *pvSigner;
};

typedef CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA *PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA;

typedef CRYPTOAPI_BLOB CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB;

/// A string or other value of a name. For the types CERT_RDN_UTF8_STRING, CERT_RDN_BMP_STRING
/// and CERT_RDN_UNIVERSAL_STRING the value holds WCHAR text (cbData in bytes, a multiple of
/// sizeof(WCHAR); 0 means zero-terminated); for the other string types 8-bit text; for
/// CERT_RDN_OCTET_STRING bytes; for CERT_RDN_ENCODED_BLOB a whole DER element. Decoded text
/// is followed by a terminating zero that cbData does not count.
struct CERT_NAME_VALUE
{
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};

typedef CERT_NAME_VALUE *PCERT_NAME_VALUE;

struct CERT_RDN_ATTR
{
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};

typedef CERT_RDN_ATTR *PCERT_RDN_ATTR;

struct CERT_RDN
{
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
};

typedef CERT_RDN *PCERT_RDN;

struct CERT_NAME_INFO
{
    DWORD cRDN;
    PCERT_RDN rgRDN;
};

typedef CERT_NAME_INFO *PCERT_NAME_INFO;

struct CRYPT_SEQUENCE_OF_ANY
{
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
};

typedef CRYPT_SEQUENCE_OF_ANY *PCRYPT_SEQUENCE_OF_ANY;

struct CERT_EXTENSIONS
{
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};

typedef CERT_EXTENSIONS *PCERT_EXTENSIONS;

struct CERT_POLICY_QUALIFIER_INFO
{
    LPSTR pszPolicyQualifierId;
    CRYPT_OBJID_BLOB Qualifier;
};

typedef CERT_POLICY_QUALIFIER_INFO *PCERT_POLICY_QUALIFIER_INFO;

struct CERT_POLICY_INFO
{
    LPSTR pszPolicyIdentifier;
    DWORD cPolicyQualifier;
    CERT_POLICY_QUALIFIER_INFO *rgPolicyQualifier;
};

typedef CERT_POLICY_INFO *PCERT_POLICY_INFO;

struct CERT_POLICIES_INFO
{
    DWORD cPolicyInfo;
    CERT_POLICY_INFO *rgPolicyInfo;
};

typedef CERT_POLICIES_INFO *PCERT_POLICIES_INFO;

struct CERT_OTHER_NAME
{
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Value; ///< the DER of the value inside its [0] EXPLICIT
};

typedef CERT_OTHER_NAME *PCERT_OTHER_NAME;

struct CERT_ALT_NAME_ENTRY
{
    DWORD dwAltNameChoice;

    union
    {
        PCERT_OTHER_NAME pOtherName;
        LPWSTR pwszRfc822Name;
        LPWSTR pwszDNSName;
        CERT_NAME_BLOB DirectoryName;
        LPWSTR pwszURL;
        CRYPT_DATA_BLOB IPAddress;
        LPSTR pszRegisteredID;
    };
};

typedef CERT_ALT_NAME_ENTRY *PCERT_ALT_NAME_ENTRY;

struct CERT_ALT_NAME_INFO
{
    DWORD cAltEntry;
    PCERT_ALT_NAME_ENTRY rgAltEntry;
};

typedef CERT_ALT_NAME_INFO *PCERT_ALT_NAME_INFO;

/// The enrolment attribute naming the provider of a request's key.
struct CRYPT_CSP_PROVIDER
{
    DWORD dwKeySpec;
    LPWSTR pwszProviderName;
    CRYPT_BIT_BLOB Signature;
};

typedef CRYPT_CSP_PROVIDER *PCRYPT_CSP_PROVIDER;

struct CRYPT_ENROLLMENT_NAME_VALUE_PAIR
{
    LPWSTR pwszName;
    LPWSTR pwszValue;
};

typedef CRYPT_ENROLLMENT_NAME_VALUE_PAIR *PCRYPT_ENROLLMENT_NAME_VALUE_PAIR;

/// The information of a PKCS#10 request: Subject is the DER of the name.
struct CERT_REQUEST_INFO
{
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
};

typedef CERT_REQUEST_INFO *PCERT_REQUEST_INFO;

typedef void *HCERTCHAINENGINE;

struct CERT_TRUST_STATUS
{
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

typedef CERT_TRUST_STATUS *PCERT_TRUST_STATUS;

struct CERT_CHAIN_ELEMENT
{
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void *pRevocationInfo;
    void *pIssuanceUsage;
    void *pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};

typedef CERT_CHAIN_ELEMENT *PCERT_CHAIN_ELEMENT;

/// One chain from the certificate (element 0) up to its root.
struct CERT_SIMPLE_CHAIN
{
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT *rgpElement;
    void *pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

typedef CERT_SIMPLE_CHAIN *PCERT_SIMPLE_CHAIN;

struct CERT_CHAIN_CONTEXT
{
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN *rgpChain;
    DWORD cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT **rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

typedef CERT_CHAIN_CONTEXT *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT *PCCERT_CHAIN_CONTEXT;

struct CERT_USAGE_MATCH
{
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

/// Chain parameters: the first members of Windows' structure. cbSize must cover all of them
/// (sizeof(CERT_CHAIN_PARA)); the requested usage is not read.
struct CERT_CHAIN_PARA
{
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

typedef CERT_CHAIN_PARA *PCERT_CHAIN_PARA;
