/*
 * Does the CryptoAPI work beneath signing and checking: it feeds messages, finds signers, tries
 * private keys, and converts names, times and request data. The longest path is verify, which
 * decodes the signature through read, takes the counts from param and the signers from
 * certificate, then reads any separate content and checks each signer. The message helpers report
 * failure as SystemException; verify turns that into false, while privateKey translates most
 * system errors into its own "not found" code.
 */
#include "crypto/wincrypt/tools.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/encoding.h"
#include "shared/stop_request.h"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <sstream>
#include <vector>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr std::size_t kPiece = 4096;
// Seconds from 1601-01-01, where FILETIME starts, to 1970-01-01: 134774 days of 86400 seconds.
constexpr std::int64_t kEpochOffsetSeconds = 11644473600;
// One FILETIME tick is 100 nanoseconds.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr DWORD kX509Pkcs7 = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int kNoCertificates = 30003;
constexpr int kPrivateKeyNotFound = 30001;
constexpr crypto::ICertificate::Format kProbeFormat = crypto::ICertificate::Raw;

/// Takes the decoded content of a message under check. The content itself is not needed,
/// so it is counted, not kept: a document of many megabytes costs no memory here.
BOOL discardContent(const void *argument, BYTE *, DWORD size, BOOL)
{
    auto *total = static_cast<std::uint64_t *>(const_cast<void *>(argument));
    *total += size;
    // FALSE would make the CryptMsgUpdate call that delivered this piece fail.
    return TRUE;
}

/// A UTF-8 text as a CryptoAPI UTF8String value. The value blob holds the wide text without
/// its terminating zero; an empty text still points at a (zero) character.
std::string encodeUtf8String(const std::string &text)
{
    std::wstring wide = utf8ToWide(text);
    CERT_NAME_VALUE value{};
    value.dwValueType = CERT_RDN_UTF8_STRING;
    // The length is in bytes: with a two-byte wchar_t, "abc" gives 6.
    value.Value.cbData = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    value.Value.pbData = reinterpret_cast<BYTE *>(&wide[0]);
    if (wide.empty()) {
        // An empty blob would mean "zero-terminated"; the text then reads as empty too.
        value.Value.pbData = reinterpret_cast<BYTE *>(const_cast<wchar_t *>(wide.c_str()));
    }
    return CryptEncodeObjectEx(kX509Pkcs7, X509_NAME_VALUE, &value);
}

} // namespace

namespace tools {

// Feeds the whole stream to the message, from its beginning, so the stream must be seekable.
// Failure is reported by an exception; the result is never false.
bool read(::HCRYPTMSG message, std::istream &data)
{
    // An earlier reader may have left the fail flag set, and the seek would then do nothing.
    data.clear();
    data.seekg(0, std::ios::beg);
    char buffer[kPiece];
    while (data.good()) {
        stopIfRequested();
        data.read(buffer, sizeof buffer);
        const auto count = static_cast<DWORD>(data.gcount());
        // The last piece must be marked as final, so the stream is looked at one character ahead.
        // A stream of 8192 bytes goes as two pieces of 4096, the second one final; peek then sets
        // the end flag and the loop stops. An empty stream still sends one final piece of zero
        // bytes.
        const bool final = data.peek() == std::char_traits<char>::eof();
        if (!CryptMsgUpdate(message, reinterpret_cast<const BYTE *>(buffer), count, final)) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    return true;
}

// Serves only parameters that are a single DWORD, such as counts; a longer value does not fit the
// buffer and throws.
DWORD param(::HCRYPTMSG message, DWORD paramType)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!CryptMsgGetParam(message, paramType, &value, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    return value;
}

// Asks for the size first, then fills a buffer of that size. The bytes form a CERT_INFO whose
// pointers lead into this same buffer, so the string must stay alive and unchanged while the
// structure is in use.
std::string certInfo(::HCRYPTMSG message, DWORD signer)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, nullptr, &size, signer)
        || size == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    std::string buffer(size, '\0');
    if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, &buffer[0], &size, signer)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    return buffer;
}

boost::shared_ptr<Certificate> certificate(::HCRYPTMSG message, DWORD signerIndex)
{
    // The store is a view of the certificates enclosed in the message, so a signer whose
    // certificate was left out is not found and the result is null.
    HCERTSTORE store([message](void *&value) {
        value = CertOpenStore(CERT_STORE_PROV_MSG, kX509Pkcs7, message);
    });
    if (store.value == nullptr) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    std::string signer = certInfo(message, signerIndex);
    PCCERT_CONTEXT found =
        CertGetSubjectCertificateFromStore(store.value, reinterpret_cast<PCERT_INFO>(&signer[0]));
    if (found == nullptr) {
        return nullptr;
    }
    return boost::make_shared<Certificate>(found);
}

// Returns true only if each signer's signature holds and, when a certificate is expected, one of
// the signers has the same encoding.
bool verify(std::istream &signature,
            boost::optional<std::istream &> content,
            const boost::shared_ptr<crypto::ICertificate> &expected)
{
    try {
        // Declared before the message because the stream callback writes to it for as long as the
        // message is being fed.
        std::uint64_t decoded = 0;
        CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, discardContent, &decoded};
        HCRYPTMSG message;
        // The detached flag tells CryptoAPI that the content will follow in a second run of
        // updates, after the signature itself.
        message.value = CryptMsgOpenToDecode(content ? CMSG_DETACHED_FLAG : 0, &stream);
        if (message.value == nullptr) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
        // The parameters below can be queried only once the signature has been decoded to its end.
        read(message.value, signature);
        if (param(message.value, CMSG_CERT_COUNT_PARAM) == 0) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoCertificates));
        }
        const DWORD count = param(message.value, CMSG_SIGNER_COUNT_PARAM);
        if (count == 0) {
            return false;
        }
        // Signers are collected before the content is read, so a missing certificate ends the
        // check without going through a large document.
        std::vector<boost::shared_ptr<Certificate>> signers;
        for (DWORD index = 0; index < count; ++index) {
            auto signer = certificate(message.value, index);
            if (!signer) {
                return false;
            }
            signers.push_back(std::move(signer));
        }
        if (content) {
            // This must come before the signer checks, which compare against the hash of the
            // content.
            read(message.value, *content);
        }
        // Each entry by its index: entries of one certificate share its issuer and serial
        // number, so a search by them would check the first of them each time.
        for (DWORD index = 0; index < count; ++index) {
            // A signature that does not match shows up as a failed call; the exception ends in the
            // handler below as false.
            if (!CryptMsgControl(message.value, index, signers[index]->context())) {
                BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
            }
        }
        // With no certificate to look for, valid signatures are enough.
        if (!expected) {
            return true;
        }
        // Every signer holds; the given certificate must be one of them.
        const std::string wanted = expected->encoded();
        for (DWORD index = 0; index < count; ++index) {
            if (signers[index]->encoded() == wanted) {
                BOOST_LOG_TRIVIAL(info)
                    << "wincrypt: Verify: the given certificate is signer " << index;
                return true;
            }
        }
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: Verify: the given certificate is none of the " << count << " signers";
        return false;
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(error) << "wincrypt: Verify failed: " << error.what();
        return false;
    } catch (...) {
        return false;
    }
}

// Opens the key and makes a throwaway signature with it, so that an unreachable key is noticed
// here and not in the middle of signing a document. Exceptions other than SystemException pass
// through unchanged.
boost::shared_ptr<crypto::IPrivateKey>
privateKey(const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    try {
        auto key = boost::make_shared<PrivateKey>(certificate);
        std::istringstream probe("test");
        std::stringstream signature;
        key->sign(probe, signature, 0, kProbeFormat, {});
        return key;
    } catch (const crypto::exception::SystemException &error) {
        BOOST_LOG_TRIVIAL(warning) << "wincrypt: Can't get privateKey: " << error.what();
        // A process out of descriptors or memory may well have the key: it says so instead.
        const auto code = static_cast<DWORD>(error.code().value());
        if (code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY) {
            throw;
        }
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
    }
}

// Both algorithms must be in the GOST sets: a certificate with a listed key but an unlisted
// signature algorithm is refused by the first check. A null certificate counts as supported.
bool isSupported(const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    if (!certificate) {
        return true;
    }
    const std::string signature = certificate->signatureAlgorithm();
    if (signature.empty() || crypto::gostSignatureOids.count(signature) == 0) {
        BOOST_LOG_TRIVIAL(warning)
            << "wincrypt: Signature algorithm " << signature << " is not supported";
        return false;
    }
    const auto publicKey = certificate->publicKey();
    const std::string key = publicKey ? publicKey->algorithm() : std::string();
    if (!key.empty() && crypto::gostKeyOids.count(key) != 0) {
        return true;
    }
    BOOST_LOG_TRIVIAL(warning) << "wincrypt: PublicKey algorithm " << key << " is not supported";
    return false;
}

bool setFriendlyName(PCCERT_CONTEXT certificate, boost::string_view name)
{
    if (name.empty()) {
        return false;
    }
    std::wstring wide = utf8ToWide(name);
    CRYPT_DATA_BLOB blob{};
    // The property is a zero-terminated text, so the terminator is counted: "Test" with a two-byte
    // wchar_t takes (4 + 1) * 2 = 10 bytes.
    blob.cbData = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    blob.pbData = reinterpret_cast<BYTE *>(&wide[0]);
    if (CertSetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, &blob)) {
        return true;
    }
    BOOST_LOG_TRIVIAL(warning) << "wincrypt: can't set 'friendlyname' to certificate: "
                               << GetLastError();
    return false;
}

} // namespace tools

bool deleteContainer(const std::wstring &provider, const std::wstring &container, DWORD type)
{
    // A deleted key set leaves no context to release.
    ::HCRYPTPROV removed = 0;
    // The silent flag makes the call fail where the provider would otherwise show a window.
    return CryptAcquireContextW(&removed,
                                container.c_str(),
                                provider.c_str(),
                                type,
                                CRYPT_DELETEKEYSET | CRYPT_SILENT)
           != FALSE;
}

std::string containerName(::HCRYPTPROV provider)
{
    std::string name = CryptGetProvParamEx(provider, PP_UNIQUE_CONTAINER);
    // The plain container name is the fallback when the unique one comes back empty.
    if (name.empty()) {
        name = CryptGetProvParamEx(provider, PP_CONTAINER);
    }
    return name;
}

DWORD providerType(::HCRYPTPROV provider)
{
    DWORD size = 0;
    // The size is checked before the value is fetched, so the second call fits into type. A result
    // of 0 means the type could not be read.
    if (!CryptGetProvParam(provider, PP_PROVTYPE, nullptr, &size, 0) || size != sizeof(DWORD)) {
        return 0;
    }
    DWORD type = 0;
    if (!CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0)) {
        return 0;
    }
    return type;
}

boost::posix_time::ptime toPtime(const FILETIME &time)
{
    const std::uint64_t ticks =
        (std::uint64_t{time.dwHighDateTime} << 32) | std::uint64_t{time.dwLowDateTime};
    // The division drops fractions of a second, and the subtraction is signed so that dates before
    // 1970 become negative. For example, 116444736000000000 ticks are 11644473600 seconds, which
    // gives 0, the start of 1970.
    const auto seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochOffsetSeconds;
    return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds));
}

// The reverse of toPtime, in whole seconds: one second into 1970 becomes 11644473601 seconds, or
// 116444736010000000 ticks.
std::uint64_t toFileTime(const boost::posix_time::ptime &time)
{
    const auto seconds = static_cast<std::int64_t>(boost::posix_time::to_time_t(time));
    return static_cast<std::uint64_t>(seconds + kEpochOffsetSeconds)
           * static_cast<std::uint64_t>(kTicksPerSecond);
}

// Encodes a sequence of one integer and three UTF-8 texts, in the order machine, user, process.
// Each element is encoded by itself first, and the sequence then wraps the finished pieces.
std::string requestClientInfo()
{
    const crypto::ClientInfo info = crypto::tools::clientInfo();
    std::int32_t version = 5;
    std::vector<std::string> elements;
    elements.push_back(CryptEncodeObjectEx(kX509Pkcs7, X509_INTEGER, &version));
    for (const std::string *text : {&info.machine, &info.user, &info.process}) {
        elements.push_back(encodeUtf8String(*text));
    }
    // The blobs point into the strings of elements, so they are built only after that vector is
    // complete: its growth could move short strings and leave the pointers dangling.
    std::vector<CRYPT_DER_BLOB> blobs;
    for (auto &element : elements) {
        blobs.push_back(CRYPT_DER_BLOB{static_cast<DWORD>(element.size()),
                                       reinterpret_cast<BYTE *>(&element[0])});
    }
    CRYPT_SEQUENCE_OF_ANY sequence{static_cast<DWORD>(blobs.size()), blobs.data()};
    return CryptEncodeObjectEx(kX509Pkcs7, X509_SEQUENCE_OF_ANY, &sequence);
}

} // namespace orvalen::plugin::wincrypt
