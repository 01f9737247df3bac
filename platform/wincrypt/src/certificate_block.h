#pragma once

#include "wincrypt/wincrypt_types.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

class CertificateStore;

/// The memory behind one PCCERT_CONTEXT: the CERT_CONTEXT and CERT_INFO whose pointers refer
/// into the block's own copies of the certificate's parts, its context properties and its
/// reference count. The CERT_CONTEXT is the first member, so the context pointer that callers
/// hold is the block's address.
class CertificateBlock final
{
public:
    /// Parses DER; CRYPT_E_ASN1_EOD for no bytes, CRYPT_E_ASN1_BADTAG or
    /// CRYPT_E_ASN1_CORRUPT for bytes that are not a certificate.
    static std::shared_ptr<CertificateBlock> parse(const BYTE *data, std::size_t size);

    /// A new block for the same certificate with a copy of the properties.
    std::shared_ptr<CertificateBlock> clone() const;

    CertificateBlock(const CertificateBlock &) = delete;
    CertificateBlock &operator=(const CertificateBlock &) = delete;

    const CERT_CONTEXT *context() const { return &context_; }

    std::string encoded() const;

    /// SHA-1 of the encoding.
    std::string thumbprint() const;

    /// Property values: CERT_KEY_PROV_INFO_PROP_ID in the stand-in's flat form (see
    /// certificate_api.cpp), CERT_FRIENDLY_NAME_PROP_ID as UTF-8, others as given.
    std::map<DWORD, std::string> properties() const;

    void setProperty(DWORD id, const std::string *value);

    void setProperties(std::map<DWORD, std::string> properties);

    /// The store that holds the block, or null. The store is kept alive while callers hold
    /// a reference to one of its contexts.
    std::shared_ptr<CertificateStore> store() const;

    void setStore(const std::shared_ptr<CertificateStore> &store);

    /// Counts a reference handed to a caller; the first one also holds the store.
    void addExternalReference();

    /// Drops one; answers whether it was the last.
    bool dropExternalReference();

private:
    CertificateBlock() = default;

    void bind();

    CERT_CONTEXT context_{};
    CERT_INFO info_{};
    std::string encoded_;
    std::string serial_;
    std::string signatureOid_;
    std::string signatureParameters_;
    std::string issuer_;
    std::string subject_;
    std::string keyOid_;
    std::string keyParameters_;
    std::string key_;
    DWORD keyUnusedBits_ = 0;
    std::vector<std::string> extensionOids_;
    std::vector<std::string> extensionValues_;
    std::vector<BOOL> extensionCritical_;
    std::vector<CERT_EXTENSION> extensions_;

    mutable std::mutex mutex_; // guards properties_, store_, storeHold_, references_
    std::map<DWORD, std::string> properties_;
    std::weak_ptr<CertificateStore> store_;
    std::shared_ptr<CertificateStore> storeHold_;
    unsigned references_ = 0;
};

/// FILETIME of seconds since 1970.
FILETIME toFileTime(long long seconds);

} // namespace orvalen::plugin::wincrypt::standin
