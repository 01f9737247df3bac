/*
 * Computes digests over CryptoAPI and signs or verifies with them. A Hash is built either on a
 * provider or on a certificate; data goes in through create(), and sign() or verify() then works
 * on what was hashed. With a certificate, hashing happens in a verify context that has no private
 * key, so signing first carries the digest over to a second hash in the context of the key. That
 * second hash, the key and the digest are made on first need and kept in the object.
 */
#include "crypto/wincrypt/hash.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/stop_request.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <ios>
#include <sstream>
#include <vector>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kAlgorithmNotFound = 30008;
constexpr int kProviderNotFound = 30004;
constexpr int kPublicKeyNotFound = 30002;
constexpr int kSignatureFailed = 30036;
// Bytes read at a time, and so also how much is hashed between two checks for a stop request.
constexpr std::size_t kPiece = 4096;

/// The flags of a context for a provider object: its bound container as it is, or a
/// silent verify context when it is bound to none.
DWORD contextFlags(const crypto::IProvider &provider)
{
    return provider.boundContainer() ? 0 : CRYPT_VERIFYCONTEXT | CRYPT_SILENT;
}

/// The CryptoAPI algorithm id of a digest OID; CryptoException 30008 when CryptoAPI knows
/// none (the thread's last error says nothing about that).
ALG_ID resolveAlgorithm(const std::string &oid)
{
    const PCCRYPT_OID_INFO info = oid.empty() ? nullptr : CryptFindOIDInfo(oid.c_str());
    if (info == nullptr || info->Algid == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kAlgorithmNotFound));
    }
    return info->Algid;
}

/// The providers whose verify context may hold a certificate's hash: its own provider
/// first, then every one installed now.
std::vector<boost::shared_ptr<crypto::IProvider>>
verifyCandidates(const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    // The certificate's own provider may appear again among the installed ones; that costs a
    // second attempt at most.
    std::vector<boost::shared_ptr<crypto::IProvider>> candidates;
    if (certificate && certificate->asWincrypt() != nullptr) {
        if (auto own = certificate->provider(true)) {
            candidates.push_back(std::move(own));
        }
    }
    for (const auto &installed : enumerateProviders()) {
        candidates.push_back(installed);
    }
    return candidates;
}

/// Acquires, into `context`, a silent verify context of the first candidate that makes a
/// hash of the algorithm, and that hash into `hash`; both stay 0 when none does.
void acquireVerifyHash(const boost::shared_ptr<crypto::ICertificate> &certificate,
                       ALG_ID algorithm,
                       unsigned long &context,
                       unsigned long &hash)
{
    for (const auto &candidate : verifyCandidates(certificate)) {
        if (!CryptAcquireContextW(&context,
                                  nullptr,
                                  candidate->name().c_str(),
                                  static_cast<DWORD>(candidate->type()),
                                  CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
            // Both outputs are reset on every failed step, since the caller takes a nonzero hash
            // as the sign of success.
            context = 0;
            continue;
        }
        if (CryptCreateHash(context, algorithm, &hash)) {
            return;
        }
        hash = 0;
        // Let go before the next candidate is tried, so that only the context holding the hash
        // remains open.
        CryptReleaseContext(context);
        context = 0;
    }
}

} // namespace

// The algorithm is resolved while the members are initialised, so an unknown OID fails before any
// provider is opened. The context and the hash are stored straight into the members that own them.
Hash::Hash(const boost::shared_ptr<crypto::ICertificate> &certificate, boost::string_view algorithm)
    : certificate_(certificate)
    , algorithm_(resolveAlgorithm(std::string(algorithm)))
{
    acquireVerifyHash(certificate_, algorithm_, provider_.value, hash_.value);
    if (hash_.value == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
}

Hash::Hash(const crypto::IProvider &provider, boost::string_view algorithm)
    : Hash(provider, boost::optional<std::string>(std::string(algorithm)), 0)
{}

Hash::Hash(const crypto::IProvider &provider, unsigned int algorithmId)
    : Hash(provider, boost::none, algorithmId)
{}

// Shared by the two constructors above: an OID is looked up, while without one the numeric id is
// used as it stands.
Hash::Hash(const crypto::IProvider &provider,
           const boost::optional<std::string> &algorithm,
           unsigned int id)
    : provider_(provider, contextFlags(provider), nullptr)
{
    // Resolved before the context is checked, so an unknown algorithm is reported as 30008 even
    // when the provider could not be opened either.
    algorithm_ = algorithm ? resolveAlgorithm(*algorithm) : id;
    if (provider_.value == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotFound));
    }
    createHash(algorithm_);
}

void Hash::createHash(ALG_ID algorithm)
{
    if (!CryptCreateHash(provider_.value, algorithm, &hash_.value)) {
        hash_.value = 0;
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
}

Hash::~Hash() = default;

// Feeds the stream to the hash and returns the digest. Reading the value closes a CryptoAPI hash
// to further data, so an object can take only one stream.
std::string Hash::create(std::istream &data)
{
    char buffer[kPiece];
    while (data.good()) {
        stopIfRequested();
        data.read(buffer, sizeof buffer);
        // A failed read (the file reader sets badbit on an I/O error) must not pass for the
        // digest of what was read; a stream not good at the start gives the digest of nothing.
        if (data.bad()) {
            BOOST_THROW_EXCEPTION(std::ios_base::failure("reading the data to hash failed"));
        }
        // The last read is usually short and sets eofbit and failbit, but its bytes still count. A
        // stream of 5000 bytes is hashed as 4096 and then 904, after which the loop ends.
        const auto count = static_cast<DWORD>(data.gcount());
        if (!CryptHashData(hash_.value, reinterpret_cast<const BYTE *>(buffer), count)) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    DWORD size = 0;
    if (!CryptGetHashParam(hash_.value, nullptr, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    std::string digest(size, '\0');
    if (!CryptGetHashParam(hash_.value, reinterpret_cast<BYTE *>(&digest[0]), &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    digest.resize(size);
    return digest;
}

std::string Hash::sign()
{
    // The key opens once, before either key spec is tried: its errors (a cancelled password)
    // are not retried.
    signingHash();
    // Which of the two key specs the container holds is found out by trying. The first failure is
    // kept in case the second attempt fails as well.
    std::exception_ptr exchangeFailure;
    try {
        return signImpl(AT_KEYEXCHANGE);
    } catch (...) {
        exchangeFailure = std::current_exception();
    }
    std::string signature;
    try {
        signature = signImpl(AT_SIGNATURE);
    } catch (...) {
        // The failure of the exchange key is the one to report.
    }
    // signImpl throws rather than return nothing, so an empty string here means that the second
    // attempt failed too.
    if (signature.empty()) {
        std::rethrow_exception(exchangeFailure);
    }
    return signature;
}

// Reads the value once and keeps it, so later calls return the same bytes without asking
// CryptoAPI. It covers whatever data was hashed before the first call.
const std::string &Hash::digest()
{
    if (!digest_) {
        DWORD size = 0;
        if (!CryptGetHashParam(hash_.value, nullptr, &size)) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
        std::string value(size, '\0');
        if (!CryptGetHashParam(hash_.value, reinterpret_cast<BYTE *>(&value[0]), &size)) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
        value.resize(size);
        digest_ = std::move(value);
    }
    return *digest_;
}

::HCRYPTHASH Hash::signingHash()
{
    // Without a certificate the hash already lives in the provider's own context, so it can be
    // signed directly.
    if (!certificate_) {
        return hash_.value;
    }
    // Done once; the second signImpl call in sign() gets the same hash and does not open the key
    // again.
    if (keyHash_.value == 0) {
        const std::string &value = digest();
        if (!privateKey_) {
            privateKey_ = boost::make_shared<PrivateKey>(certificate_);
        }
        if (privateKey_->handle() == 0) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
        if (!CryptCreateHash(privateKey_->handle(), algorithm_, &keyHash_.value)) {
            keyHash_.value = 0;
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
        // Puts the finished digest into the new hash in place of the data, which is not available
        // any more. Both hashes use algorithm_, so the length of the value fits.
        if (!CryptSetHashParam(keyHash_.value, reinterpret_cast<const BYTE *>(value.data()))) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    return keyHash_.value;
}

// Asks for the size first, then signs into a buffer of that size and cuts it to the length
// reported back.
std::string Hash::signImpl(unsigned long keySpec)
{
    const auto spec = static_cast<DWORD>(keySpec);
    const ::HCRYPTHASH hash = signingHash();
    DWORD size = 0;
    if (!CryptSignHashA(hash, spec, nullptr, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    std::string signature(size, '\0');
    // With a size of 0 there is nothing to fetch; the empty string then fails below with 30036.
    if (size != 0 && !CryptSignHashA(hash, spec, reinterpret_cast<BYTE *>(&signature[0]), &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    signature.resize(size);
    if (signature.empty()) {
        // A key that answers no bytes has not signed.
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kSignatureFailed));
    }
    return signature;
}

// Compares the signature with the data already hashed by create(). False means only that the
// signature does not match; other errors throw, so a broken provider is not mistaken for a bad
// signature.
bool Hash::verify(boost::string_view signature)
{
    if (!certificate_) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPublicKeyNotFound));
    }
    HCRYPTKEY key;
    // The public key is imported into provider_, the context that also holds hash_, because
    // CryptoAPI verifies only with a hash and a key of the same provider.
    if (const Certificate *own = certificate_->asWincrypt()) {
        if (own->context() == nullptr
            || !CryptImportPublicKeyInfo(
                provider_.value, &own->context()->pCertInfo->SubjectPublicKeyInfo, &key.value)) {
            key.value = 0;
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    if (CryptVerifySignatureA(hash_.value,
                              reinterpret_cast<const BYTE *>(signature.data()),
                              static_cast<DWORD>(signature.size()),
                              key.value)) {
        return true;
    }
    // Read straight after the failed call, before another API call can overwrite the last error.
    if (GetLastError() == NTE_BAD_SIGNATURE) {
        return false;
    }
    BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
}

// SHA-1 over the public key bits alone, without the algorithm identifier. A null key gives an
// empty string.
std::string keyIdentifier(const crypto::IProvider &provider, const CERT_PUBLIC_KEY_INFO *key)
{
    if (key == nullptr) {
        return {};
    }
    std::istringstream bits;
    // Without key bits the stream stays empty, and the result is the digest of no data rather than
    // an error.
    if (key->PublicKey.pbData != nullptr) {
        bits.str(std::string(reinterpret_cast<const char *>(key->PublicKey.pbData),
                             key->PublicKey.cbData));
    }
    return Hash(provider, CALG_SHA1).create(bits);
}

} // namespace orvalen::plugin::wincrypt
