/*
 * Turns the DER of an X.509 certificate into a CERT_CONTEXT that stays valid as long as its block
 * does. parse has OpenSSL decode the bytes, copies the parts into the block's strings and calls
 * bind last, which points the Windows structures at them. Nothing here changes those strings
 * afterwards, so the pointers hold. Properties, store link and reference count do change later,
 * under the block's mutex. The store link is weak, with a strong one added while callers hold
 * references.
 */
#include "certificate_block.h"

#include "api_error.h"
#include "certificate_store.h"
#include "der.h"
#include "openssl_engine.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

namespace orvalen::plugin::wincrypt::standin {

namespace {

/// The DER that an i2d function writes; `encode` receives the output pointer.
template <class Encode>
std::string i2dString(Encode &&encode)
{
    // With a null output pointer, an i2d function allocates the buffer itself, so it must go back
    // through OPENSSL_free once copied.
    unsigned char *der = nullptr;
    const int length = encode(&der);
    if (length <= 0) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

/// The content of the outermost element.
std::string content(const std::string &der)
{
    DerElement element;
    if (!readDerElement(reinterpret_cast<const BYTE *>(der.data()), der.size(), element)) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    return der.substr(element.header, element.length);
}

FILETIME timeOf(const ASN1_TIME *time)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    // ASN1_TIME_to_tm yields UTC, hence timegm, which ignores the local time zone that mktime
    // would apply.
    return toFileTime(static_cast<long long>(timegm(&parts)));
}

CRYPTOAPI_BLOB blob(std::string &bytes)
{
    // The blob borrows the string's buffer, so the string must outlive it and stay unchanged.
    // Empty bytes give size 0 and a null pointer.
    return CRYPTOAPI_BLOB{static_cast<DWORD>(bytes.size()),
                          bytes.empty() ? nullptr : reinterpret_cast<BYTE *>(&bytes[0])};
}

} // namespace

FILETIME toFileTime(long long seconds)
{
    // FILETIME counts steps of 100 ns from 1601, so the seconds between 1601 and 1970 are added
    // before scaling. For 0 the ticks are 116444736000000000, or 0x019DB1DED53E8000, which split
    // into low 0xD53E8000 and high 0x019DB1DE.
    const unsigned long long ticks =
        static_cast<unsigned long long>(seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::shared_ptr<CertificateBlock> CertificateBlock::parse(const BYTE *data, std::size_t size)
{
    if (data == nullptr || size == 0) {
        fail(CRYPT_E_ASN1_EOD);
    }
    if (data[0] != 0x30) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    const unsigned char *p = data;
    OpensslPtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!x509) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    std::shared_ptr<CertificateBlock> block(new CertificateBlock());
    // d2i_X509 moves p past what it read, so p - data is the certificate's own length and trailing
    // bytes are left out. They would otherwise change the thumbprint.
    block->encoded_.assign(reinterpret_cast<const char *>(data),
                           static_cast<std::size_t>(p - data));

    const std::string serial = content(i2dString([&](unsigned char **out) {
        return i2d_ASN1_INTEGER(X509_get0_serialNumber(x509.get()), out);
    }));
    // DER holds integers with the high byte first and CryptoAPI with the low byte first: content
    // 01 02 03 is stored as 03 02 01.
    block->serial_.assign(serial.rbegin(), serial.rend());

    const std::string algorithm = i2dString(
        [&](unsigned char **out) { return i2d_X509_ALGOR(X509_get0_tbs_sigalg(x509.get()), out); });
    const std::string algorithmContent = content(algorithm);
    DerElement oid;
    if (!readDerElement(reinterpret_cast<const BYTE *>(algorithmContent.data()),
                        algorithmContent.size(),
                        oid)) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    const ASN1_OBJECT *object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, X509_get0_tbs_sigalg(x509.get()));
    block->signatureOid_ = objectText(object);
    // What follows the OID keeps its own tag and length. For sha256WithRSAEncryption, 11 of the 13
    // content bytes are the OID element, which leaves the NULL 05 00.
    block->signatureParameters_ = algorithmContent.substr(oid.size());

    block->issuer_ = i2dString(
        [&](unsigned char **out) { return i2d_X509_NAME(X509_get_issuer_name(x509.get()), out); });
    block->subject_ = i2dString(
        [&](unsigned char **out) { return i2d_X509_NAME(X509_get_subject_name(x509.get()), out); });
    const auto key = splitPublicKeyInfo(i2dString([&](unsigned char **out) {
        return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509.get()), out);
    }));
    block->keyOid_ = key.algorithm;
    block->keyParameters_ = key.parameters;
    block->key_ = key.key;
    block->keyUnusedBits_ = key.unusedBits;

    for (int i = 0; i < X509_get_ext_count(x509.get()); ++i) {
        X509_EXTENSION *extension = X509_get_ext(x509.get(), i);
        block->extensionOids_.push_back(objectText(X509_EXTENSION_get_object(extension)));
        const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(extension);
        block->extensionValues_.emplace_back(
            reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
            static_cast<std::size_t>(ASN1_STRING_length(value)));
        block->extensionCritical_.push_back(X509_EXTENSION_get_critical(extension) ? TRUE : FALSE);
    }
    // X.509 versions count from zero, so a v3 certificate gives 2, the same value as CERT_V3.
    block->info_.dwVersion = static_cast<DWORD>(X509_get_version(x509.get()));
    block->info_.NotBefore = timeOf(X509_get0_notBefore(x509.get()));
    block->info_.NotAfter = timeOf(X509_get0_notAfter(x509.get()));
    block->bind();
    return block;
}

// Runs after the strings are filled, since the blobs and OID pointers refer to their buffers.
// Refilling a string calls for another bind.
void CertificateBlock::bind()
{
    info_.SerialNumber = blob(serial_);
    info_.SignatureAlgorithm.pszObjId = &signatureOid_[0];
    info_.SignatureAlgorithm.Parameters = blob(signatureParameters_);
    info_.Issuer = blob(issuer_);
    info_.Subject = blob(subject_);
    info_.SubjectPublicKeyInfo.Algorithm.pszObjId = &keyOid_[0];
    info_.SubjectPublicKeyInfo.Algorithm.Parameters = blob(keyParameters_);
    const CRYPTOAPI_BLOB keyBlob = blob(key_);
    info_.SubjectPublicKeyInfo.PublicKey =
        CRYPT_BIT_BLOB{keyBlob.cbData, keyBlob.pbData, keyUnusedBits_};
    extensions_.clear();
    for (std::size_t i = 0; i < extensionOids_.size(); ++i) {
        extensions_.push_back(CERT_EXTENSION{
            &extensionOids_[i][0], extensionCritical_[i], blob(extensionValues_[i])});
    }
    info_.cExtension = static_cast<DWORD>(extensions_.size());
    // Taken once the vector is complete, because push_back may move the entries.
    info_.rgExtension = extensions_.empty() ? nullptr : extensions_.data();
    context_.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    context_.pbCertEncoded = reinterpret_cast<BYTE *>(&encoded_[0]);
    context_.cbCertEncoded = static_cast<DWORD>(encoded_.size());
    context_.pCertInfo = &info_;
    context_.hCertStore = nullptr;
}

std::shared_ptr<CertificateBlock> CertificateBlock::clone() const
{
    // Parsing again gives the copy pointers into its own strings. The copy starts with no store
    // and a reference count of 0.
    auto copy = parse(reinterpret_cast<const BYTE *>(encoded_.data()), encoded_.size());
    copy->setProperties(properties());
    return copy;
}

std::string CertificateBlock::encoded() const
{
    return encoded_;
}

std::string CertificateBlock::thumbprint() const
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(encoded_.data()), encoded_.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::map<DWORD, std::string> CertificateBlock::properties() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_;
}

void CertificateBlock::setProperty(DWORD id, const std::string *value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (value == nullptr) {
        properties_.erase(id);
    } else {
        properties_[id] = *value;
    }
}

void CertificateBlock::setProperties(std::map<DWORD, std::string> properties)
{
    std::lock_guard<std::mutex> lock(mutex_);
    properties_ = std::move(properties);
}

std::shared_ptr<CertificateStore> CertificateBlock::store() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return store_.lock();
}

void CertificateBlock::setStore(const std::shared_ptr<CertificateStore> &store)
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = store;
    context_.hCertStore = store ? static_cast<HCERTSTORE>(store.get()) : nullptr;
    // Without a store the hold goes, even while callers have references. A store set while
    // references are out is held at once, since addExternalReference takes a hold only on the step
    // from 0 to 1.
    if (!store) {
        storeHold_.reset();
    } else if (references_ > 0) {
        storeHold_ = store;
    }
}

void CertificateBlock::addExternalReference()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (references_++ == 0) {
        storeHold_ = store_.lock();
    }
}

bool CertificateBlock::dropExternalReference()
{
    // Declared before the lock and so destroyed after it: if this was the last hold, the store is
    // destroyed with the mutex already free.
    std::shared_ptr<CertificateStore> released;
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 stays 0, as the unsigned value would wrap on a further decrement.
    if (references_ == 0) {
        return true;
    }
    if (--references_ == 0) {
        released = std::move(storeHold_);
        return true;
    }
    return false;
}

} // namespace orvalen::plugin::wincrypt::standin
