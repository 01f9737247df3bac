#pragma once

#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/i_provider.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <set>
#include <string>

namespace orvalen::plugin::wincrypt {

/// A CryptoAPI certificate store: the current user's system store of a name (type 0) or a
/// new in-memory store (any other type). It is opened by the first operation that needs it
/// and closed with the object. Certificates of other back ends are ignored.
class RegistryCertificateStore : public crypto::ICertificateStore
{
public:
    RegistryCertificateStore(boost::string_view name, int type);
    ~RegistryCertificateStore() override;

    /// New certificate objects, each with its own context reference.
    std::set<boost::shared_ptr<crypto::ICertificate>> certificates() override;

    /// The store's copy of the certificate (same issuer and serial number), or null.
    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const crypto::ICertificate &certificate) override;

    /// Adds the certificate, replacing a copy the store holds; SystemException on failure.
    void addCertificate(const crypto::ICertificate &certificate) const override;

    /// Removes the certificate; false when the store does not hold it. SystemException when
    /// CryptoAPI refuses, or when a second copy remains.
    bool deleteCertificate(const crypto::ICertificate &certificate) const override;

    const std::string &name() override { return name_; }

    int type() override { return type_; }

    /// The open store, opened on first use; null when it cannot be opened (tried again on
    /// the next call), SystemException when the system refuses it (ERROR_ACCESS_DENIED).
    /// Owned by this object.
    virtual ::HCERTSTORE handle() const;

protected:
    const std::string &storeName() const { return name_; }

    /// Opens the store of this object's type.
    ::HCERTSTORE open() const;

    mutable ::HCERTSTORE handle_ = nullptr;

private:
    std::string name_;
    int type_;
};

/// An in-memory store named after one provider and filled, when first opened, with the
/// certificates of the provider's key containers. Adding and deleting change only the
/// store, never the containers.
class ProviderCertificateStore final : public RegistryCertificateStore
{
public:
    explicit ProviderCertificateStore(const boost::shared_ptr<crypto::IProvider> &provider);
    ~ProviderCertificateStore() override;

    void addCertificate(const crypto::ICertificate &certificate) const override;
    bool deleteCertificate(const crypto::ICertificate &certificate) const override;
    ::HCERTSTORE handle() const override;

private:
    boost::shared_ptr<crypto::IProvider> provider_;
};

} // namespace orvalen::plugin::wincrypt
