#include "crypto/wincrypt/hash.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/wincrypt_handler.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <sstream>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kAlgorithmNotFound = 30008;
constexpr int kProviderNotFound = 30004;
constexpr int kPublicKeyNotFound = 30002;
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

/// The certificate, once the algorithm is known: an unknown one opens no key.
const boost::shared_ptr<crypto::ICertificate> &
knownAlgorithm(const boost::shared_ptr<crypto::ICertificate> &certificate, boost::string_view oid)
{
    resolveAlgorithm(std::string(oid));
    return certificate;
}

} // namespace

Hash::Hash(const boost::shared_ptr<crypto::ICertificate> &certificate, boost::string_view algorithm)
    : certificate_(knownAlgorithm(certificate, algorithm))
    , privateKey_(boost::make_shared<PrivateKey>(certificate))
    , provider_(privateKey_->handle())
{
    const ALG_ID algorithmId = resolveAlgorithm(std::string(algorithm));
    if (provider_.value == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    createHash(algorithmId);
}

Hash::Hash(const crypto::IProvider &provider, boost::string_view algorithm)
    : Hash(provider, boost::optional<std::string>(std::string(algorithm)), 0)
{}

Hash::Hash(const crypto::IProvider &provider, unsigned int algorithmId)
    : Hash(provider, boost::none, algorithmId)
{}

Hash::Hash(const crypto::IProvider &provider,
           const boost::optional<std::string> &algorithm,
           unsigned int id)
    : provider_(provider, contextFlags(provider), nullptr)
{
    const ALG_ID algorithmId = algorithm ? resolveAlgorithm(*algorithm) : id;
    if (provider_.value == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kProviderNotFound));
    }
    createHash(algorithmId);
}

void Hash::createHash(ALG_ID algorithm)
{
    if (!CryptCreateHash(provider_.value, algorithm, &hash_.value)) {
        hash_.value = 0;
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
}

Hash::~Hash() = default;

std::string Hash::create(std::istream &data)
{
    char buffer[kPiece];
    while (data.good()) {
        data.read(buffer, sizeof buffer);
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
    if (signature.empty()) {
        std::rethrow_exception(exchangeFailure);
    }
    return signature;
}

std::string Hash::signImpl(unsigned long keySpec)
{
    const auto spec = static_cast<DWORD>(keySpec);
    DWORD size = 0;
    if (!CryptSignHashA(hash_.value, spec, nullptr, &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    if (size == 0) {
        return {};
    }
    std::string signature(size, '\0');
    if (!CryptSignHashA(hash_.value, spec, reinterpret_cast<BYTE *>(&signature[0]), &size)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    signature.resize(size);
    return signature;
}

bool Hash::verify(boost::string_view signature)
{
    if (!certificate_) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kPublicKeyNotFound));
    }
    HCRYPTKEY key;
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
    if (GetLastError() == NTE_BAD_SIGNATURE) {
        return false;
    }
    BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
}

std::string keyIdentifier(const crypto::IProvider &provider, const CERT_PUBLIC_KEY_INFO *key)
{
    if (key == nullptr) {
        return {};
    }
    std::istringstream bits;
    if (key->PublicKey.pbData != nullptr) {
        bits.str(std::string(reinterpret_cast<const char *>(key->PublicKey.pbData),
                             key->PublicKey.cbData));
    }
    return Hash(provider, CALG_SHA1).create(bits);
}

} // namespace orvalen::plugin::wincrypt
