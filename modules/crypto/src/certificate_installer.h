#pragma once

#include "crypto/crypto_core/forward.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <set>
#include <string>

namespace orvalen::plugin::module {

/// The stores nobody installs into or deletes from: the trusted roots and publishers.
extern const std::set<std::string> caStoreNames;

/// Finds the provider and key container of a certificate's private key by a fixed sequence
/// of searches over the certificate, its private key and the installed providers. Each step
/// only fills what is still missing; the passes are chained in their order.
class CertificateInstaller
{
public:
    /// Where a certificate goes: the provider, the certificate and the container (UTF-8).
    struct Data
    {
        boost::shared_ptr<crypto::IProvider> provider;
        boost::shared_ptr<crypto::ICertificate> certificate;
        std::string container;
    };

    /// `container` is the request's name (UTF-8 or Windows-1251), "auto" or a path.
    CertificateInstaller(const boost::weak_ptr<Session> &session,
                         const boost::shared_ptr<crypto::ICertificate> &certificate,
                         boost::string_view store,
                         boost::string_view container);

    CertificateInstaller &searchInCertificate();
    CertificateInstaller &searchInCertificatePrivateKey();
    CertificateInstaller &searchInProvidersByPublicKey();

    /// The search's result: CryptoException 30005 without a container, 30004 without a
    /// provider.
    boost::shared_ptr<Data> searchData() const;

    bool isComplete() const;

    /// The last path component of the requested name, lower-cased ("auto" for "auto").
    const std::wstring &key() const { return containerKey_; }

    /// The target store's name, as given.
    const std::string &store() const { return store_; }

private:
    bool isAuto() const;
    void searchProviderInCertificate();
    void searchContainerByValue(const std::wstring &name);
    void searchProviderInContainerName(const std::wstring &name);
    void
    searchContainerInProviderByContainerName(const boost::shared_ptr<crypto::IProvider> &provider,
                                             const std::wstring &name,
                                             boost::optional<std::wstring> &container) const;
    void searchProviderByValue(const boost::shared_ptr<crypto::IProvider> &provider);
    void searchContainerInToken(const boost::shared_ptr<crypto::IProvider> &provider,
                                boost::optional<std::wstring> &container) const;

    std::wstring containerKey_;
    boost::weak_ptr<Session> session_;
    boost::shared_ptr<crypto::IProvider> provider_;
    boost::optional<std::wstring> container_;
    boost::shared_ptr<crypto::ICertificate> certificate_;
    std::string store_;
    std::string requestedContainer_; ///< Windows-1251
};

/// Binds the certificate to the data's container: on its token, or through CryptoAPI. False
/// without a provider or container.
bool installData(const boost::shared_ptr<CertificateInstaller::Data> &data);

/// The serial number as the log lines show it: hexadecimal, bytes in reverse order.
std::string serialText(crypto::ICertificate &certificate);

} // namespace orvalen::plugin::module
