/*
 * Opens the private key that belongs to a certificate through CryptoAPI and signs streams with it,
 * producing a CMS message. The PrivateKey constructor tries silently first, then through the
 * provider's copy of the certificate, then with a dialog, and keeps a counted handle and a key
 * spec for the later calls. sign() checks provider and algorithm and runs signImpl() into a
 * private buffer, a second time with AT_SIGNATURE if the first run throws. signImpl() encodes a
 * copy of the attributes through normalizeAttributes() and feeds the content to CryptoAPI piece by
 * piece, while writeBlock() receives the encoded output.
 */
#include "crypto/wincrypt/private_key.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/silent_key.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_auth_handle.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "session/session.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/stop_request.h"
#include "ui/show_pin_dialog.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <locale>
#include <memory>
#include <sstream>

namespace orvalen::plugin::wincrypt {

namespace {

// kCancelled is not just thrown but also read back in PrivateKey::sign, where it prevents the
// second attempt.
constexpr int kCancelled = 20003;
constexpr int kFileNotRead = 20009;
constexpr int kPrivateKeyNotFound = 30001;
constexpr int kProviderNotFound = 30004;
constexpr int kAlgorithmNotSupported = 30021;
constexpr int kProviderNotSupported = 30033;
constexpr int kWrongProviderType = 30047;
constexpr int kBadAttributeValue = 30048;
constexpr DWORD kX509Pkcs7 = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Object identifier of the PKCS #9 signing-time attribute; normalizeAttributes finds it by exact
// text.
constexpr const char *kSigningTime = "1.2.840.113549.1.9.5";
// These type numbers are the ASN.1 universal tags of the same names. normalizeAttributes picks an
// encoder for the first three and leaves kUtcTime values as they are.
constexpr int kInteger = 2;
constexpr int kOctetString = 4;
constexpr int kUtf8String = 12;
constexpr int kUtcTime = 23;
// Bytes read and handed to CryptMsgUpdate per round in signImpl; it also sets how often a stop
// request is looked at.
constexpr std::size_t kPiece = 4096;

// A dialog can be dismissed in two ways that reach this code as different errors: the general
// Windows code and the smart card subsystem's own.
bool isCancellation(DWORD error)
{
    return error == ERROR_CANCELLED || error == SCARD_W_CANCELLED_BY_USER;
}

// Carries the rejected text with the exception. Being noreturn, it lets the encoders call it in
// the middle of a check and go on as if the value were valid.
[[noreturn]] void badValue(const std::string &value)
{
    BOOST_THROW_EXCEPTION(
        crypto::attachMessage(crypto::exception::CryptoException(kBadAttributeValue), value));
}

// X509_CHOICE_OF_TIME lets CryptoAPI choose the form: UTCTime for the years 1950 to 2049,
// GeneralizedTime outside them.
std::string encodeTime(const boost::posix_time::ptime &time)
{
    const std::uint64_t ticks = toFileTime(time);
    // FILETIME holds the 64-bit tick count as two halves, low part first: 0x100000002 becomes low
    // 2, high 1.
    FILETIME fileTime{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    return CryptEncodeObjectEx(kX509Pkcs7, X509_CHOICE_OF_TIME, &fileTime);
}

// Accepts two spellings: a plain number, taken as seconds since 1970 in UTC, or ISO text such as
// 2024-03-01T12:00:00Z. Text that does not parse gives not_a_date_time, which the caller must test
// for.
boost::posix_time::ptime readTime(const std::string &value)
{
    if (crypto::tools::isNumber(value)) {
        // "86400" gives midnight of 2 January 1970.
        const long long seconds = std::stoll(value);
        return boost::posix_time::from_time_t(0) + boost::posix_time::seconds(seconds);
    }
    std::istringstream in(value);
    // The locale takes ownership of the facet, so the bare new needs no matching delete.
    in.imbue(std::locale(std::locale::classic(),
                         new boost::posix_time::time_input_facet("%Y-%m-%dT%H:%M:%SZ")));
    boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
    in >> time;
    return in.fail() ? boost::posix_time::ptime(boost::posix_time::not_a_date_time) : time;
}

// Turns decimal text into a DER INTEGER: "5" becomes the bytes 02 01 05, and "300" becomes 02 02
// 01 2C.
std::string encodeInteger(const std::string &value)
{
    std::int32_t number = 0;
    try {
        std::size_t used = 0;
        const long parsed = std::stol(value, &used, 10);
        // Where long has 64 bits, stol accepts values that do not fit the 32-bit integer
        // X509_INTEGER expects; without this test the cast below would silently change them.
        if (parsed < INT32_MIN || parsed > INT32_MAX) {
            badValue(value);
        }
        number = static_cast<std::int32_t>(parsed);
    } catch (const std::logic_error &) {
        // stol reports text without a number and a number too large for long by two exceptions
        // that share this base.
        badValue(value);
    }
    return CryptEncodeObjectEx(kX509Pkcs7, X509_INTEGER, &number);
}

// Reads the value as hexadecimal, two digits a byte: "0aff" becomes the bytes 0A FF before the DER
// header is added. Empty text is accepted and gives an empty octet string.
std::string encodeOctetString(const std::string &value)
{
    if (value.size() % 2 != 0) {
        badValue(value);
    }
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); i += 2) {
        const auto high = static_cast<unsigned char>(value[i]);
        const auto low = static_cast<unsigned char>(value[i + 1]);
        // Both digits are tested before stoi, which by itself would take "+5" or "5g" as 5. The
        // casts to unsigned char matter because isxdigit is undefined for negative values.
        if (!std::isxdigit(high) || !std::isxdigit(low)) {
            badValue(value);
        }
        bytes.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
    }
    CERT_NAME_VALUE nameValue{};
    nameValue.dwValueType = CERT_RDN_OCTET_STRING;
    nameValue.Value.cbData = static_cast<DWORD>(bytes.size());
    nameValue.Value.pbData = reinterpret_cast<BYTE *>(&bytes[0]);
    return CryptEncodeObjectEx(kX509Pkcs7, X509_ANY_STRING, &nameValue);
}

std::string encodeUtf8String(const std::string &value)
{
    std::wstring text = utf8ToWide(value);
    CERT_NAME_VALUE nameValue{};
    nameValue.dwValueType = CERT_RDN_UTF8_STRING;
    // The length is in bytes and leaves out the terminator: two letters count as 4 when wchar_t
    // has two bytes. The structure only points into text, which therefore has to live until the
    // encoding call returns.
    nameValue.Value.cbData = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    nameValue.Value.pbData = reinterpret_cast<BYTE *>(const_cast<wchar_t *>(text.c_str()));
    return CryptEncodeObjectEx(kX509Pkcs7, X509_ANY_STRING, &nameValue);
}

/// Writes each block of the message to the output stream.
BOOL writeBlock(const void *argument, BYTE *data, DWORD size, BOOL)
{
    // CryptoAPI hands back the pointer placed in CMSG_STREAM_INFO by signImpl, there the address
    // of its output stream.
    auto *out = static_cast<std::ostream *>(const_cast<void *>(argument));
    // The caller is C code, which an exception must not cross; a failed write is reported as FALSE
    // instead and makes the running CryptMsg call fail.
    try {
        out->write(reinterpret_cast<const char *>(data), size);
        return out->fail() ? FALSE : TRUE;
    } catch (const std::exception &) {
        return FALSE;
    }
}

/// One acquisition of a certificate's key: its handle and key spec, or the error CryptoAPI
/// gave for it, read at once (later calls overwrite the thread's last error).
struct Acquired
{
    ::HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    DWORD error = 0;

    // Success is judged by the handle alone, so a failed acquisition has to leave provider at 0.
    explicit operator bool() const { return provider != 0; }
};

// Opens the key with the given flags, at first insisting that it matches the certificate. The
// result holds either a handle, which the caller must release, or the error that decides the
// constructor's next step.
Acquired acquire(const Certificate &certificate, DWORD flags)
{
    Acquired result;
    BOOL callerFree = FALSE;
    // The container's key must be the certificate's: another key never signs for it.
    if (!wincrypt::CryptAcquireCertificatePrivateKey(certificate.context(),
                                                     &result.provider,
                                                     &result.keySpec,
                                                     &callerFree,
                                                     flags | CRYPT_ACQUIRE_COMPARE_KEY_FLAG)) {
        result.error = GetLastError();
        result.provider = 0;
        result.keySpec = 0;
    }
    // No key under the recorded spec: the signature key is tried when signing, so the
    // container is opened without the comparison.
    if (!result && result.error == NTE_NO_KEY
        && wincrypt::CryptAcquireCertificatePrivateKey(
            certificate.context(), &result.provider, &result.keySpec, &callerFree, flags)) {
        // Drops the NTE_NO_KEY of the first call, so that a result with a handle carries no error.
        result.error = 0;
    } else if (!result && result.error == NTE_NO_KEY) {
        // The second call sits in the condition above, so the last error is now its own. That
        // matters for NTE_SILENT_CONTEXT, which the constructor answers with a dialog and not with
        // a failure.
        result.error = GetLastError();
        result.provider = 0;
        result.keySpec = 0;
    }
    return result;
}

// Maps a saved acquisition error to an exception: a cancelled dialog, a wrong provider type and a
// key that does not match get codes of their own, the rest goes out as a system error.
[[noreturn]] void raiseAcquisitionError(DWORD error)
{
    if (isCancellation(error)) {
        BOOST_THROW_EXCEPTION(plugin::exception::ApplicationException(kCancelled));
    }
    if (error == NTE_BAD_PROV_TYPE) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kWrongProviderType));
    }
    if (error == NTE_BAD_PUBLIC_KEY) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPrivateKeyNotFound));
    }
    // The exception reads the thread's last error: put back the one saved for this call.
    ::SetLastError(error);
    BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
}

} // namespace

// Replaces readable values with their DER encoding, in place, and makes sure a signing time is
// present. It must run once on raw text: a second run would take encoded bytes for text.
void normalizeAttributes(std::vector<crypto::SignedAttribute> &attributes)
{
    auto signingTime = std::find_if(
        attributes.begin(), attributes.end(), [](const auto &a) { return a.oid == kSigningTime; });
    if (signingTime == attributes.end()) {
        // Appended already encoded and typed kUtcTime, which the switch below leaves alone.
        attributes.push_back(crypto::SignedAttribute{
            kSigningTime, kUtcTime, encodeTime(boost::posix_time::second_clock::universal_time())});
    } else {
        const auto time = readTime(signingTime->value);
        // readTime reports unreadable text this way and not by an exception.
        if (time.is_special()) {
            badValue(signingTime->value);
        }
        try {
            signingTime->value = encodeTime(time);
        } catch (const std::exception &) {
            badValue(signingTime->value);
        }
    }
    for (auto &attribute : attributes) {
        try {
            switch (attribute.type) {
            case kInteger:
                attribute.value = encodeInteger(attribute.value);
                break;
            case kOctetString:
                attribute.value = encodeOctetString(attribute.value);
                break;
            case kUtf8String:
                attribute.value = encodeUtf8String(attribute.value);
                break;
            default:
                break;
            }
        } catch (const crypto::exception::CryptoException &) {
            // Already carries the offending value from badValue; the handler below is for other
            // failures, such as one from the text conversion.
            throw;
        } catch (const std::exception &) {
            badValue(attribute.value);
        }
    }
}

// Takes the session from the back end, which the password prompt may need, and leaves the work to
// the constructor below.
PrivateKey::PrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate)
    : PrivateKey(certificate, backEndSession())
{}

// Ends either with provider_ and keySpec_ set or with an exception, except for a certificate that
// asWincrypt gives nothing for: then it returns before a key is acquired.
PrivateKey::PrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate,
                       const boost::weak_ptr<Session> &session)
    : certificate_(certificate)
{
    const auto owner = certificate_ ? certificate_->provider(true) : nullptr;
    Certificate *own = certificate_ ? certificate_->asWincrypt() : nullptr;
    if (own == nullptr) {
        return;
    }
    Certificate *used = own;
    // The provider's copy, kept alive while its context serves the password prompt.
    boost::shared_ptr<crypto::ICertificate> copy;
    // A silent attempt first: a key that needs nothing from the user opens without a dialog.
    Acquired acquired = acquire(*own, CRYPT_ACQUIRE_SILENT_FLAG);
    // NTE_SILENT_CONTEXT means that the key is there but wants the user, so it is no reason to
    // look elsewhere. Other errors lead to the certificate as the provider itself finds it.
    if (!acquired && acquired.error != NTE_SILENT_CONTEXT && owner) {
        const DWORD ownError = acquired.error;
        copy = owner->findCertificate(certificate_);
        Certificate *held = copy ? copy->asWincrypt() : nullptr;
        if (held != nullptr) {
            acquired = acquire(*held, CRYPT_ACQUIRE_SILENT_FLAG);
            // The copy also wins when it merely needs a dialog; the interactive attempt below then
            // has to use it, since the original certificate failed outright.
            if (acquired || acquired.error == NTE_SILENT_CONTEXT) {
                used = held;
            }
        }
        if (!acquired && acquired.error != NTE_SILENT_CONTEXT) {
            // If the original fails with error A and the copy with error B, A is reported.
            raiseAcquisitionError(ownError);
        }
    }
    if (!acquired && acquired.error != NTE_SILENT_CONTEXT) {
        raiseAcquisitionError(acquired.error);
    }
    bool ask = !acquired;
    // A key may open silently and still need the user once it is used. Its handle is given back
    // and the key opened again without the silent flag.
    if (acquired
        && !usableSilently(acquired.provider, acquired.keySpec, certificate_->hashAlgorithm())) {
        CryptReleaseContext(acquired.provider);
        ask = true;
    }
    if (ask) {
        acquired = acquire(*used, 0);
        if (!acquired) {
            raiseAcquisitionError(acquired.error);
        }
    }
    // The key keeps a reference of its own; the acquisition's is released here.
    HCRYPTPROV acquisition;
    acquisition.value = acquired.provider;
    if (ask) {
        // The prompt receives plain pointers to the certificate and the handle; both outlive it,
        // as it ends with this block.
        const auto prompt =
            std::make_shared<WincryptAuthHandle>(session, used, &acquisition.value, "");
        if (prompt->needsPassword() && ui::showPinDialog(prompt) != 0) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    // The count goes from 1 to 2 here and back to 1 when acquisition goes out of scope. The
    // remaining reference belongs to provider_ and is released by the destructor.
    if (!CryptContextAddRef(acquired.provider)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    provider_ = acquired.provider;
    keySpec_ = acquired.keySpec;
}

PrivateKey::~PrivateKey()
{
    if (provider_ != 0) {
        try {
            // The wrapper may throw, and an exception leaving a destructor would end the process.
            CryptReleaseContext(provider_);
        } catch (...) {
            // Without CryptoAPI there is nothing left to release.
        }
    }
}

boost::shared_ptr<crypto::IProvider> PrivateKey::provider()
{
    if (provider_ == 0) {
        return nullptr;
    }
    const std::string container = containerName(provider_);
    // CryptoAPI returns both names as narrow text, read here as code page 1251. An empty container
    // name becomes none, so that the new object counts as having no container.
    return boost::make_shared<Provider>(
        static_cast<int>(providerType(provider_)),
        cp1251ToWide(CryptGetProvParamEx(provider_, PP_NAME)),
        container.empty() ? boost::none : boost::make_optional(cp1251ToWide(container)));
}

// Returns true once a complete message is in out. A false from signImpl is returned at once; an
// exception leads to one more run with AT_SIGNATURE, and if that fails too, the first exception is
// the one thrown.
bool PrivateKey::sign(std::istream &content,
                      std::ostream &out,
                      unsigned int flags,
                      crypto::ICertificate::Format format,
                      const std::vector<crypto::SignedAttribute> &attributes) const
{
    const std::string name =
        provider_ != 0 ? CryptGetProvParamEx(provider_, PP_NAME) : std::string();
    if (name.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotFound));
    }
    // Either source is enough: a provider installed on this machine or one the registry knows by
    // name.
    if (!findProvider(cp1251ToWide(name)) && !crypto::CryptoRegistry::providerInfo(name)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotSupported));
    }
    if (!tools::isSupported(certificate_)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAlgorithmNotSupported));
    }
    // Each attempt writes a buffer of its own: only a finished message reaches the output.
    const auto attempt = [&] {
        std::stringstream message(std::ios::in | std::ios::out | std::ios::binary);
        if (!signImpl(content, message, flags, format, attributes)) {
            return false;
        }
        // Inserting an empty buffer would set failbit on out; signImpl has already returned false
        // in that case.
        out << message.rdbuf();
        return !out.fail();
    };
    std::exception_ptr firstFailure;
    try {
        return attempt();
    } catch (const plugin::exception::ApplicationException &error) {
        if (error.code().value() == kCancelled) {
            // The user has said no, so a second attempt must not ask again.
            throw;
        }
        firstFailure = std::current_exception();
    } catch (...) {
        firstFailure = std::current_exception();
    }
    if (keySpec_ == AT_SIGNATURE) {
        std::rethrow_exception(firstFailure);
    }
    // The change outlasts this const call: later calls start with AT_SIGNATURE and get no second
    // attempt.
    keySpec_ = AT_SIGNATURE;
    SetLastError();
    // The first run may have read to the end and left failbit set, and seekg fails on such a
    // stream, so the state is cleared first.
    content.clear();
    content.seekg(0, std::ios::beg);
    if (content.fail()) {
        // The content cannot be read again: the first failure stands.
        std::rethrow_exception(firstFailure);
    }
    try {
        if (attempt()) {
            return true;
        }
    } catch (...) {
        // The failure of the first attempt is the one to report.
    }
    std::rethrow_exception(firstFailure);
}

bool PrivateKey::signImpl(std::istream &content,
                          std::ostream &out,
                          unsigned int flags,
                          crypto::ICertificate::Format format,
                          const std::vector<crypto::SignedAttribute> &attributes) const
{
    const Certificate *own = certificate_ ? certificate_->asWincrypt() : nullptr;
    if (own == nullptr || own->context() == nullptr) {
        return false;
    }
    // Encoding works on a copy because a second attempt needs the readable values again.
    std::vector<crypto::SignedAttribute> normalized = attributes;
    normalizeAttributes(normalized);

    std::vector<CRYPT_ATTR_BLOB> values;
    values.reserve(normalized.size());
    for (auto &attribute : normalized) {
        values.push_back(CRYPT_ATTR_BLOB{static_cast<DWORD>(attribute.value.size()),
                                         reinterpret_cast<BYTE *>(&attribute.value[0])});
    }
    // A second loop, run after values has its final size: each entry keeps the address of a blob,
    // which growth of the vector could move.
    std::vector<CRYPT_ATTRIBUTE> signedAttributes;
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        signedAttributes.push_back(
            CRYPT_ATTRIBUTE{const_cast<char *>(normalized[i].oid.c_str()), 1, &values[i]});
    }
    // A local copy, since the structure wants a writable pointer that stays valid while the
    // message is built.
    std::string digest = certificate_->hashAlgorithm();

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = own->context()->pCertInfo;
    signer.hCryptProv = provider_;
    signer.dwKeySpec = keySpec_;
    signer.HashAlgorithm.pszObjId = &digest[0];
    signer.cAuthAttr = static_cast<DWORD>(signedAttributes.size());
    signer.rgAuthAttr = signedAttributes.empty() ? nullptr : signedAttributes.data();

    CERT_BLOB encoded{own->context()->cbCertEncoded, own->context()->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO message{};
    message.cbSize = sizeof message;
    message.cSigners = 1;
    message.rgSigners = &signer;
    message.cCertEncoded = 1;
    message.rgCertEncoded = &encoded;

    // An indefinite length lets content be encoded without knowing its size. DER has no such form,
    // so there the stream is measured first and must be seekable.
    DWORD length = CMSG_INDEFINITE_LENGTH;
    if (format == crypto::ICertificate::Der) {
        content.seekg(0, std::ios::end);
        length = static_cast<DWORD>(content.tellg());
        content.seekg(0, std::ios::beg);
    }
    CMSG_STREAM_INFO stream{length, writeBlock, &out};
    const auto start = out.tellp();
    HCRYPTMSG handle;
    handle.value = CryptMsgOpenToEncode(flags, &message, &stream);
    if (handle.value == nullptr) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    char buffer[kPiece];
    // With 10000 bytes the rounds carry 4096, 4096 and 1808, the last one marked final. With
    // exactly 8192 a third round carries 0 bytes and the mark; empty content takes one such round.
    bool final = false;
    while (!final) {
        stopIfRequested();
        try {
            content.read(buffer, sizeof buffer);
        } catch (const std::exception &) {
            content.setstate(std::ios::badbit);
        }
        if (content.bad()) {
            // The content broke off before its end: no signature over a part of it.
            BOOST_THROW_EXCEPTION(plugin::exception::ApplicationException(kFileNotRead));
        }
        // fail() is also true after badbit, so it can stand for the end of the content only
        // because bad() was ruled out above.
        final = content.fail();
        const auto count = static_cast<DWORD>(content.gcount());
        if (!CryptMsgUpdate(handle.value, reinterpret_cast<const BYTE *>(buffer), count, final)) {
            // The provider may ask the user during signing; a refusal needs the code that keeps
            // sign() from trying again.
            if (isCancellation(GetLastError())) {
                BOOST_THROW_EXCEPTION(plugin::exception::ApplicationException(kCancelled));
            }
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    out.flush();
    // Success means that something was written past the starting position.
    return out.tellp() > start;
}

} // namespace orvalen::plugin::wincrypt
