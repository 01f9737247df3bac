#pragma once

#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/provider_less.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orvalen::plugin::wincrypt {

class Provider;

/// The installed providers, by type and then name.
using InstalledProviders = std::set<boost::shared_ptr<Provider>, crypto::ProviderLess>;

/// One CryptoAPI cryptographic service provider, named by its type and name, optionally
/// bound to one of its key containers. The reporting operations (containers, algorithms,
/// version, public key) never throw: a failure gives an empty answer and a warning.
class Provider final : public crypto::IProvider
{
public:
    /// Stores the three values; nothing is checked against the installed providers.
    Provider(const int &type,
             const std::wstring &name,
             const boost::optional<std::wstring> &container);

    /// The provider of a certificate's key (searched for when the certificate names none),
    /// bound to no container. CryptoException 30004 when the certificate has no provider.
    Provider(const boost::weak_ptr<Session> &session, crypto::ICertificate &certificate);

    ~Provider() override;

    /// The display text of the known provider, adjusted by the version for the CryptoPro
    /// and Signal-COM families; none for an unknown provider.
    boost::optional<std::string> description() const override;
    boost::optional<std::string> family() const override;

    /// Every installed provider; enumerated once per process.
    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &session) const override;
    std::set<std::wstring> containers() const override;
    std::set<std::string> algorithms() const override;

    /// The certificates stored with the keys of the provider's containers whose key
    /// algorithm the known provider lists (RSA never), each bound to its container. Empty
    /// after a warning when anything fails.
    std::set<boost::shared_ptr<crypto::ICertificate>> certificates() const override;

    /// The public key of the bound container (the default one when none is bound), kept
    /// after the first successful export.
    boost::shared_ptr<crypto::IPublicKey> publicKey() const override;
    boost::shared_ptr<cryptoki::Device> device() const override;

    /// The provider's own copy of a certificate (same serial number), searched in the
    /// container it names or in every container, bound to the CSP of its vendor that the
    /// known providers give for its key algorithm; null when no container holds it.
    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const boost::shared_ptr<crypto::ICertificate> &certificate) const override;

    /// A hash in the context of the certificate's private key, or without a certificate in
    /// this provider's own context.
    boost::shared_ptr<crypto::IHash>
    hash(const boost::shared_ptr<crypto::ICertificate> &certificate,
         boost::string_view algorithm) const override;

    const int &type() const override { return type_; }

    const std::wstring &name() const override { return name_; }

    /// The container whose key is the certificate's public key; none when no container has it.
    boost::optional<std::wstring> container(const crypto::ICertificate &certificate) const override;

    boost::optional<std::wstring> boundContainer() const override { return container_; }

    /// "major.minor" of PP_VERSION; none for PROV_RSA_FULL or when it cannot be read.
    boost::optional<std::wstring> version() const override;

private:
    std::set<boost::shared_ptr<crypto::ICertificate>>
    searchCertificates(const boost::shared_ptr<crypto::ICertificate> &wanted) const;
    std::set<std::wstring>
    candidateContainers(const boost::shared_ptr<crypto::ICertificate> &wanted) const;

    /// The flags of a context for this object: its container as it is, or a silent verify
    /// context when it is bound to none.
    unsigned long contextFlags() const;

    int type_;
    std::wstring name_;
    boost::optional<std::wstring> container_;
    mutable std::mutex publicKeyMutex_; // guards publicKey_
    mutable boost::shared_ptr<crypto::IPublicKey> publicKey_;
};

/// Every CSP that Windows lists, each (type, name) pair once, enumerated now.
InstalledProviders enumerateProviders();

/// `enumerateProviders` as the first call of this process found them; a copy.
InstalledProviders installedProviders();

/// The numeric major of a version text ("10.0" is 10); none without leading digits.
boost::optional<unsigned long> majorVersion(const std::wstring &version);

/// The installed provider of that name, ignoring case; null for an empty or unknown name.
boost::shared_ptr<Provider> findProvider(const std::wstring &name);

/// The name under which a CSP is taken into a provider object.
std::wstring toProviderName(boost::wstring_view name);

/// The key spec of a context's key: the exchange key, else the signature key, else the
/// exchange key.
DWORD userKeySpec(::HCRYPTPROV context);

/// The DER certificate stored with the context's key of that spec; empty without one.
std::string keyCertificate(::HCRYPTPROV context, DWORD keySpec);

/// The public key of the container the provider object is bound to (the default container
/// when none): silently first, then allowing the provider's dialogs; null without a key.
boost::shared_ptr<crypto::IPublicKey> containerPublicKey(const crypto::IProvider &provider);

/// Vendor code -> key OID -> provider type, from the known providers (a later entry of a
/// vendor wins an OID). Built once.
const std::map<int, std::map<std::string, int>> &keyAlgorithmProviderTypes();

/// Provider type -> CSP name of a vendor's known providers (the first entry wins a type).
std::map<int, std::wstring> providerNamesOfVendor(int vendor);

/// A provider of that type and name, bound to no container.
boost::shared_ptr<Provider> makeProvider(int type, const std::wstring &name);

} // namespace orvalen::plugin::wincrypt
