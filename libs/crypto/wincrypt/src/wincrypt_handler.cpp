/*
 * Wraps Windows CryptoAPI calls in functions of the same names and fills in the arguments that
 * this plugin keeps constant. The wrappers run through framed(), which checks that the libraries
 * are present and holds the loader while the system function works; GetLastError() and
 * SetLastError() skip that check and do nothing until it has succeeded once. The functions ending
 * in Ex build on this and turn the two-step query, first the size and then the data, into a
 * returned buffer or list. The state shared by all threads is the Handler object and two statics
 * that are initialised once.
 */
#include "crypto/wincrypt/wincrypt_handler.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "environment/process_once.h"
#include "folders/private_folder.h"
#include "shared/encoding.h"
#include "shared/path_registry.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <atomic>
#include <exception>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kProviderNotFound = 30004;
constexpr DWORD kX509Pkcs7 = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kLargestBlock = 102400;

namespace anon::internal {

/// Whether the CryptoAPI libraries are present, answered once per process. As on every
/// Windows machine they are wherever the system folder (the stand-in's root folder, made on
/// first use) can be had; a missing provider list only means that no CSP is installed.
bool advapi32Present()
{
    // The initialiser runs once even under concurrent first calls. A false answer lasts as long as
    // the process, so a folder that appears later is not noticed.
    static const bool present = [] {
        try {
            const auto folder = PathRegistry::system32Dir();
            // The stand-in refuses a folder that others could fill (its calls answer
            // ERROR_ACCESS_DENIED): the log says why, once.
            const auto state = folders::folderState(folder.string());
            // A refused folder is only logged here. The answer below still counts it as present
            // while its path is not empty, so it is left to the calls themselves to report the
            // refusal.
            if (!folders::usable(state)
                && plugin_first_in_process(("refused " + folder.string()).c_str())) {
                BOOST_LOG_TRIVIAL(error) << "wincrypt: the CryptoAPI folder " << folder.string()
                                         << " is not used: it " << folders::refusal(state);
            }
            return !folder.empty();
        } catch (const std::exception &) {
            // An exception that left the lambda would make the next call run it again; caught
            // here, the failure becomes a remembered answer.
            return false;
        }
    }();
    return present;
}

/// The check that every wrapper runs before it touches Windows.
class Handler final
{
public:
    enum class Kind : int {
        None = 0,
        System = 1, ///< the system's own libraries
    };

    /// The kind of libraries in use; CryptoException 30004 when they are missing.
    Kind get()
    {
        const bool present = advapi32Present();
        // Acquire pairs with the release store below: a thread that sees true here also sees the
        // kind_ stored before it, which is why kind_ itself can be relaxed.
        if (initialised_.load(std::memory_order_acquire)) {
            return kind_.load(std::memory_order_relaxed);
        }
        if (!present) {
            // initialised_ stays false on this path, so later calls throw 30004 too and
            // GetLastError() keeps answering 0.
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotFound));
        }
        // Concurrent first calls store the same values; the flag is published last.
        kind_.store(Kind::System, std::memory_order_relaxed);
        initialised_.store(true, std::memory_order_release);
        return Kind::System;
    }

    bool initialised() const { return initialised_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> initialised_{false};
    std::atomic<Kind> kind_{Kind::None};
};

Handler handler;

} // namespace anon::internal

/// The common frame: the presence check, the loader held while `call` runs.
template <class Call>
auto framed(Call &&call) -> decltype(call())
{
    // The presence check comes first, so its exception leaves before the system function is
    // touched. The return type is taken from the call itself, which lets one frame serve BOOL,
    // handles, pointers and void.
    anon::internal::handler.get();
    const auto loader = WincryptLoader::instance();
    return call();
}

// Bounds for a buffer whose size was reported by the system: 1 is refused, 2 and 102400 pass,
// 102401 is refused. The functions that ask this return an empty buffer outside the range instead
// of allocating.
bool inLargestBlock(DWORD size)
{
    return size >= 2 && size <= kLargestBlock;
}

} // namespace

boost::shared_ptr<WincryptLoader> WincryptLoader::instance()
{
    // The static keeps a reference of its own, so the loader survives when framed() drops its copy
    // after a call.
    static const boost::shared_ptr<WincryptLoader> loader = boost::make_shared<WincryptLoader>();
    return loader;
}

// Keys are fragments looked for inside a provider name, values are the full names that take its
// place. No value contains a key, so a replaced name can't be replaced again by a later entry.
const std::map<std::string, std::string> providerNameAliases{
    {"Crypto-Pro GOST R 34.10-2001 KC1 CSP",
     "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"},
    {"Crypto-Pro GOST R 34.10-2012 KC1 CSP",
     "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
    {"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP",
     "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"},
};

std::string applyProviderNameAliases(std::string name)
{
    for (const auto &alias : providerNameAliases) {
        if (name.find(alias.first) != std::string::npos) {
            // The whole name is replaced, not just the fragment, so text around it goes as well. A
            // terminating zero kept inside the string disappears the same way, which
            // CryptEnumProvidersEx() allows for.
            name = alias.second;
        }
    }
    return name;
}

BOOL CryptAcquireContextW(
    ::HCRYPTPROV *provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags)
{
    // The leading :: is needed here and in the wrappers below: without it the name would find the
    // wrapper itself, not the system function.
    return framed(
        [&] { return ::CryptAcquireContextW(provider, container, providerName, type, flags); });
}

BOOL CryptEncodeObject(
    DWORD encoding, LPCSTR structType, const void *structure, BYTE *encoded, DWORD *size)
{
    return framed(
        [&] { return ::CryptEncodeObject(encoding, structType, structure, encoded, size); });
}

BOOL CryptGetProvParam(::HCRYPTPROV provider, DWORD param, BYTE *data, DWORD *size, DWORD flags)
{
    return framed([&] { return ::CryptGetProvParam(provider, param, data, size, flags); });
}

BOOL CryptGetUserKey(::HCRYPTPROV provider, DWORD keySpec, ::HCRYPTKEY *key)
{
    return framed([&] { return ::CryptGetUserKey(provider, keySpec, key); });
}

BOOL CryptSetProvParam(::HCRYPTPROV provider, DWORD param, const BYTE *data, DWORD flags)
{
    return framed([&] { return ::CryptSetProvParam(provider, param, data, flags); });
}

BOOL CryptMsgUpdate(::HCRYPTMSG message, const BYTE *data, DWORD size, BOOL final)
{
    return framed([&] { return ::CryptMsgUpdate(message, data, size, final); });
}

PCERT_EXTENSION CertFindExtension(LPCSTR oid, DWORD count, CERT_EXTENSION *extensions)
{
    return framed([&] { return ::CertFindExtension(oid, count, extensions); });
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate,
                                       DWORD propertyId,
                                       void *data,
                                       DWORD *size)
{
    return framed(
        [&] { return ::CertGetCertificateContextProperty(certificate, propertyId, data, size); });
}

PCCERT_CONTEXT CertEnumCertificatesInStore(::HCERTSTORE store, PCCERT_CONTEXT previous)
{
    // The system function frees `previous`, so a loop must not free it too, but a caller that
    // leaves the loop early must free the context it still holds.
    return framed([&] { return ::CertEnumCertificatesInStore(store, previous); });
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT certificate)
{
    return framed([&] { return ::CertDuplicateCertificateContext(certificate); });
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT certificate)
{
    return framed([&] { return ::CertDeleteCertificateFromStore(certificate); });
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate)
{
    return framed([&] { return ::CertFreeCertificateContext(certificate); });
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain)
{
    framed([&] { ::CertFreeCertificateChain(chain); });
}

HLOCAL LocalFree(HLOCAL memory)
{
    return framed([&] { return ::LocalFree(memory); });
}

BOOL CryptReleaseContext(::HCRYPTPROV provider)
{
    // A zero handle counts as released, so cleanup code needs no test of its own. The store,
    // message, hash and key functions below treat their null or zero handles the same way.
    return framed([&] { return provider == 0 ? TRUE : ::CryptReleaseContext(provider, 0); });
}

::HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encoding, const void *parameter)
{
    return framed([&] { return ::CertOpenStore(storeProvider, encoding, 0, 0, parameter); });
}

::HCERTSTORE CertOpenSystemStoreA(LPCSTR name)
{
    return framed([&] { return ::CertOpenSystemStoreA(0, name); });
}

BOOL CertCloseStore(::HCERTSTORE store)
{
    return framed([&] { return store == nullptr ? TRUE : ::CertCloseStore(store, 0); });
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT certificate, PCERT_ENHKEY_USAGE usage, DWORD *size)
{
    return framed([&] { return ::CertGetEnhancedKeyUsage(certificate, 0, usage, size); });
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate,
                                       ::HCRYPTPROV *provider,
                                       DWORD *keySpec,
                                       BOOL *callerFree,
                                       DWORD flags)
{
    // The caller releases the provider only if `callerFree` comes back as TRUE; otherwise the
    // handle isn't the caller's to release.
    return framed([&] {
        return ::CryptAcquireCertificatePrivateKey(
            certificate, flags, nullptr, provider, keySpec, callerFree);
    });
}

BOOL CryptContextAddRef(::HCRYPTPROV provider)
{
    return framed([&] { return ::CryptContextAddRef(provider, nullptr, 0); });
}

::HCRYPTMSG CryptMsgOpenToEncode(DWORD flags, const void *signedInfo, PCMSG_STREAM_INFO streamInfo)
{
    return framed([&] {
        return ::CryptMsgOpenToEncode(
            kX509Pkcs7, flags, CMSG_SIGNED, signedInfo, nullptr, streamInfo);
    });
}

::HCRYPTMSG CryptMsgOpenToDecode(DWORD flags, PCMSG_STREAM_INFO streamInfo)
{
    return framed(
        [&] { return ::CryptMsgOpenToDecode(kX509Pkcs7, flags, 0, 0, nullptr, streamInfo); });
}

BOOL CryptMsgGetParam(::HCRYPTMSG message, DWORD paramType, void *data, DWORD *size, DWORD index)
{
    // The argument order differs from the system's: here the index comes last, after data and
    // size.
    return framed([&] { return ::CryptMsgGetParam(message, paramType, index, data, size); });
}

BOOL CryptMsgControl(::HCRYPTMSG message, const void *parameter)
{
    return framed(
        [&] { return ::CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, parameter); });
}

BOOL CryptMsgControl(::HCRYPTMSG message, DWORD signerIndex, PCCERT_CONTEXT signer)
{
    // This overload verifies against a whole certificate instead of the parameter of the simpler
    // control code. A local structure is enough, because the call has ended before it goes out of
    // scope.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA parameter{};
    parameter.cbSize = sizeof parameter;
    parameter.dwSignerIndex = signerIndex;
    parameter.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
    parameter.pvSigner = const_cast<CERT_CONTEXT *>(signer);
    return framed(
        [&] { return ::CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &parameter); });
}

BOOL CryptMsgClose(::HCRYPTMSG message)
{
    return framed([&] { return message == nullptr ? TRUE : ::CryptMsgClose(message); });
}

PCCRYPT_OID_INFO CryptFindOIDInfo(const char *oid)
{
    // Group 0 searches all groups. The result points to data owned by the system and must not be
    // freed; it is null for an OID that isn't found.
    return framed(
        [&] { return ::CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), 0); });
}

BOOL CryptExportPublicKeyInfo(::HCRYPTPROV provider,
                              DWORD keySpec,
                              PCERT_PUBLIC_KEY_INFO info,
                              DWORD *size)
{
    return framed(
        [&] { return ::CryptExportPublicKeyInfo(provider, keySpec, kX509Pkcs7, info, size); });
}

BOOL CryptImportPublicKeyInfo(::HCRYPTPROV provider, PCERT_PUBLIC_KEY_INFO info, ::HCRYPTKEY *key)
{
    return framed([&] { return ::CryptImportPublicKeyInfo(provider, kX509Pkcs7, info, key); });
}

BOOL CryptDecodeObject(DWORD encoding,
                       LPCSTR structType,
                       const BYTE *encoded,
                       DWORD encodedSize,
                       void *structure,
                       DWORD *size)
{
    return framed([&] {
        return ::CryptDecodeObject(encoding, structType, encoded, encodedSize, 0, structure, size);
    });
}

BOOL CryptCreateHash(::HCRYPTPROV provider, ALG_ID algorithm, ::HCRYPTHASH *hash)
{
    return framed([&] { return ::CryptCreateHash(provider, algorithm, 0, 0, hash); });
}

BOOL CryptHashData(::HCRYPTHASH hash, const BYTE *data, DWORD size)
{
    return framed([&] { return ::CryptHashData(hash, data, size, 0); });
}

BOOL CryptGetHashParam(::HCRYPTHASH hash, BYTE *data, DWORD *size)
{
    // Reading the value finishes the hash: CryptHashData() on the same handle fails afterwards.
    return framed([&] { return ::CryptGetHashParam(hash, HP_HASHVAL, data, size, 0); });
}

BOOL CryptSetHashParam(::HCRYPTHASH hash, const BYTE *digest)
{
    // No length is passed, so `digest` must hold the full hash of the algorithm, 32 bytes for a
    // 256-bit one; a shorter buffer would be read past its end.
    return framed([&] { return ::CryptSetHashParam(hash, HP_HASHVAL, digest, 0); });
}

BOOL CryptDestroyHash(::HCRYPTHASH hash)
{
    return framed([&] { return hash == 0 ? TRUE : ::CryptDestroyHash(hash); });
}

BOOL CryptGenKey(::HCRYPTPROV provider, DWORD flags, ::HCRYPTKEY *key)
{
    // The key specification is fixed to the exchange key, the one that
    // CryptSignAndEncodeCertificate() below signs with.
    return framed([&] { return ::CryptGenKey(provider, AT_KEYEXCHANGE, flags, key); });
}

BOOL CryptGetKeyParam(::HCRYPTKEY key, BYTE *data, DWORD *size)
{
    return framed([&] { return ::CryptGetKeyParam(key, KP_CERTIFICATE, data, size, 0); });
}

BOOL CryptSetKeyParam(::HCRYPTKEY key, const BYTE *data)
{
    return framed([&] { return ::CryptSetKeyParam(key, KP_CERTIFICATE, data, 0); });
}

BOOL CryptDestroyKey(::HCRYPTKEY key)
{
    return framed([&] { return key == 0 ? TRUE : ::CryptDestroyKey(key); });
}

BOOL CryptSignHashA(::HCRYPTHASH hash, DWORD keySpec, BYTE *signature, DWORD *size)
{
    return framed([&] { return ::CryptSignHashA(hash, keySpec, nullptr, 0, signature, size); });
}

BOOL CryptVerifySignatureA(::HCRYPTHASH hash,
                           const BYTE *signature,
                           DWORD size,
                           ::HCRYPTKEY publicKey)
{
    return framed(
        [&] { return ::CryptVerifySignatureA(hash, signature, size, publicKey, nullptr, 0); });
}

BOOL CryptSignAndEncodeCertificate(::HCRYPTPROV provider,
                                   const void *structure,
                                   PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm,
                                   BYTE *encoded,
                                   DWORD *size)
{
    return framed([&] {
        // The type is fixed to a certificate request, so `structure` must point to a
        // CERT_REQUEST_INFO; the void pointer lets the compiler accept anything else.
        return ::CryptSignAndEncodeCertificate(provider,
                                               AT_KEYEXCHANGE,
                                               X509_ASN_ENCODING,
                                               X509_CERT_REQUEST_TO_BE_SIGNED,
                                               structure,
                                               signatureAlgorithm,
                                               nullptr,
                                               encoded,
                                               size);
    });
}

BOOL CryptHashCertificate(const BYTE *encoded, DWORD encodedSize, BYTE *hash, DWORD *size)
{
    return framed(
        [&] { return ::CryptHashCertificate(0, CALG_SHA1, 0, encoded, encodedSize, hash, size); });
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(::HCERTSTORE store, PCERT_INFO certificateId)
{
    return framed(
        [&] { return ::CertGetSubjectCertificateFromStore(store, kX509Pkcs7, certificateId); });
}

DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB *name, LPWSTR text, DWORD size)
{
    constexpr DWORD nameType =
        CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    return framed([&] { return ::CertNameToStrW(encoding, name, nameType, text, size); });
}

DWORD CertGetNameStringW(
    PCCERT_CONTEXT certificate, DWORD flags, void *typeParameter, LPWSTR text, DWORD size)
{
    return framed([&] {
        // For this name type `typeParameter` is the OID string of the attribute. The returned
        // length counts the terminating zero, so 1 means that no text was found.
        return ::CertGetNameStringW(
            certificate, CERT_NAME_ATTR_TYPE, flags, typeParameter, text, size);
    });
}

PCCERT_CONTEXT CertCreateCertificateContext(const BYTE *encoded, DWORD size)
{
    return framed([&] { return ::CertCreateCertificateContext(kX509Pkcs7, encoded, size); });
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT certificate,
                                       DWORD propertyId,
                                       const void *data)
{
    return framed(
        [&] { return ::CertSetCertificateContextProperty(certificate, propertyId, 0, data); });
}

BOOL CertAddCertificateContextToStore(::HCERTSTORE store, PCCERT_CONTEXT certificate)
{
    return framed([&] {
        return ::CertAddCertificateContextToStore(
            store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    });
}

PCCERT_CONTEXT CertFindCertificateInStore(::HCERTSTORE store, PCCERT_CONTEXT certificate)
{
    return framed([&] {
        return ::CertFindCertificateInStore(
            store, kX509Pkcs7, 0, CERT_FIND_EXISTING, certificate, nullptr);
    });
}

BOOL CertGetCertificateChain(PCCERT_CONTEXT certificate,
                             PCERT_CHAIN_PARA parameters,
                             PCCERT_CHAIN_CONTEXT *chain)
{
    // Both flags keep to cached data, so building a chain doesn't wait for the network. The caller
    // frees the result with CertFreeCertificateChain().
    constexpr DWORD flags =
        CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    return framed([&] {
        return ::CertGetCertificateChain(
            nullptr, certificate, nullptr, nullptr, parameters, flags, nullptr, chain);
    });
}

DWORD FormatMessageA(DWORD messageId, LPSTR *buffer)
{
    // The system allocates the text, so the argument is really the address of the caller's
    // pointer, passed under a cast; the caller frees the text with LocalFree(). Inserts are
    // ignored because no arguments are passed: a %1 in a message stays as it is.
    constexpr DWORD flags =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    return framed([&] {
        return ::FormatMessageA(flags,
                                nullptr,
                                messageId,
                                LANG_USER_DEFAULT,
                                reinterpret_cast<LPSTR>(buffer),
                                0,
                                nullptr);
    });
}

DWORD GetLastError()
{
    // Until the presence check has succeeded, no system function has been called through these
    // wrappers, so there is no error of theirs to report and 0 is returned without an exception.
    if (!anon::internal::handler.initialised()) {
        return 0;
    }
    const auto loader = WincryptLoader::instance();
    return ::GetLastError();
}

void SetLastError()
{
    if (!anon::internal::handler.initialised()) {
        return;
    }
    const auto loader = WincryptLoader::instance();
    ::SetLastError(ERROR_SUCCESS);
}

std::string CryptGetProvParamEx(::HCRYPTPROV provider, DWORD param)
{
    DWORD size = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &size, 0) || size == 0) {
        return {};
    }
    // Room for the full reported size; the length then drops the text's terminating zero.
    std::string data(size, '\0');
    DWORD written = size;
    if (!CryptGetProvParam(provider, param, reinterpret_cast<BYTE *>(&data[0]), &written, 0)) {
        return {};
    }
    // A name of four letters is reported as 5 bytes, so resize(4) leaves the text alone. For
    // PP_NAME, c_str() also stops at the first zero, so nothing behind it reaches the alias
    // lookup.
    data.resize(size - 1);
    if (param == PP_NAME) {
        return applyProviderNameAliases(data.c_str());
    }
    return data;
}

AlignedBytes CryptDecodeObjectEx(DWORD encoding, LPCSTR structType, boost::string_view encoded)
{
    const auto *bytes = reinterpret_cast<const BYTE *>(encoded.data());
    const auto length = static_cast<DWORD>(encoded.size());
    DWORD size = 0;
    // A size outside the limits gives the same empty result as a failed call, so callers test for
    // empty and can't tell the two apart.
    if (!CryptDecodeObject(encoding, structType, bytes, length, nullptr, &size)
        || !inLargestBlock(size)) {
        return {};
    }
    // Every byte of the size asked is kept: the structure's data may end in its last byte.
    AlignedBytes data(size);
    DWORD written = size;
    // The structure may hold pointers into this very buffer, so it can be used only while the
    // buffer lives, and a copy of the bytes would still point into the first one.
    if (!CryptDecodeObject(encoding, structType, bytes, length, data.data(), &written)) {
        return {};
    }
    return data;
}

AlignedBytes CertGetCertificateContextPropertyEx(PCCERT_CONTEXT certificate, DWORD propertyId)
{
    DWORD size = 0;
    // Qualified because a CERT_CONTEXT argument also brings the global function of the same
    // signature into the lookup, and the plain name would be ambiguous.
    if (!wincrypt::CertGetCertificateContextProperty(certificate, propertyId, nullptr, &size)
        || !inLargestBlock(size)) {
        return {};
    }
    // All the bytes: a binary property may end in a byte other than zero.
    AlignedBytes data(size);
    DWORD written = size;
    if (!wincrypt::CertGetCertificateContextProperty(
            certificate, propertyId, data.data(), &written)) {
        return {};
    }
    return data;
}

std::string CryptGetKeyParamEx(::HCRYPTKEY key)
{
    DWORD size = 0;
    if (!CryptGetKeyParam(key, nullptr, &size) || size == 0) {
        return {};
    }
    std::string data(size, '\0');
    if (!CryptGetKeyParam(key, reinterpret_cast<BYTE *>(&data[0]), &size)) {
        return {};
    }
    // Returned without cutting at a zero byte, because an encoded certificate may contain zeros
    // anywhere.
    return data;
}

AlignedBytes CryptExportPublicKeyInfoEx(::HCRYPTPROV provider, DWORD keySpec)
{
    DWORD size = 0;
    // Unlike in the decoding and property functions, a failed call throws here; only a size
    // outside the limits gives an empty buffer.
    if (!CryptExportPublicKeyInfo(provider, keySpec, nullptr, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    if (!inLargestBlock(size)) {
        return {};
    }
    AlignedBytes data(size);
    DWORD written = size;
    if (!CryptExportPublicKeyInfo(
            provider, keySpec, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(data.data()), &written)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    return data;
}

std::string CryptEncodeObjectEx(DWORD encoding, LPCSTR structType, const void *structure)
{
    DWORD size = 0;
    if (!CryptEncodeObject(encoding, structType, structure, nullptr, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    if (size == 0) {
        return {};
    }
    std::string data(size, '\0');
    if (!CryptEncodeObject(
            encoding, structType, structure, reinterpret_cast<BYTE *>(&data[0]), &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    // The first call may report more than is needed in the end, so the result is cut to what the
    // second one wrote: reported 300, written 296, returned 296.
    data.resize(size);
    return data;
}

std::multimap<unsigned long, std::wstring> CryptEnumProvidersEx()
{
    std::multimap<unsigned long, std::wstring> providers;
    const auto enumerate = [](DWORD index, DWORD *type, LPSTR name, DWORD *size) {
        return framed([&] { return ::CryptEnumProvidersA(index, nullptr, 0, type, name, size); });
    };
    DWORD index = 0;
    DWORD type = 0;
    DWORD size = 0;
    if (!enumerate(index, &type, nullptr, &size)) {
        return providers;
    }
    while (size != 0) {
        std::string name(size, '\0');
        if (enumerate(index, &type, &name[0], &size)) {
            // The name still ends in its terminating zero here, since the reported size counts it.
            // An aliased name comes back without one, so the last character is tested before it is
            // removed.
            name = applyProviderNameAliases(std::move(name));
            if (!name.empty() && name.back() == '\0') {
                name.pop_back();
            }
            providers.emplace(type, cp1251ToWide(name));
        }
        // The index moves on even if the name could not be read, so one such entry is skipped and
        // the loop doesn't repeat it. The query for the next size ends the list by failing.
        ++index;
        size = 0;
        if (!enumerate(index, &type, nullptr, &size)) {
            break;
        }
    }
    return providers;
}

} // namespace orvalen::plugin::wincrypt
