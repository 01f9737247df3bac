#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/provider_less.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <set>
#include <string>
#include <vector>

namespace orvalen::plugin::crypto {

/// Which providers, tokens, stores and certificates the machine offers, limited to the
/// known providers, and how a name given in a request resolves to a provider or a store.
/// The tables and the CSP listings are read once per process; tokens are asked every time.
class CryptoRegistry final
{
public:
    using Session = plugin::Session;
    using SessionRef = boost::weak_ptr<Session>;

    class Impl
    {
    public:
        virtual ~Impl() = default;

        virtual std::set<boost::shared_ptr<ICertificate>>
        certificates(const SessionRef &session, boost::optional<std::string> storeName) = 0;
        virtual ProviderSet providers(const SessionRef &session,
                                      boost::optional<int> providerType) = 0;
        virtual std::set<boost::shared_ptr<ICertificateStore>>
        stores(const SessionRef &session, boost::optional<int> storeType) = 0;
        virtual cryptoki::DeviceSet devices(const SessionRef &session) = 0;
        virtual const std::vector<boost::shared_ptr<IProvider::AlgorithmParamSet>> &
        algorithmParamSets() = 0;
        virtual const std::vector<boost::shared_ptr<IProvider::Info>> &providerInfos() = 0;
        virtual boost::shared_ptr<IProvider::AlgorithmParamSet>
        algorithmParamSet(boost::string_view oid) = 0;

        /// The known entry of a name (Windows-1251 or UTF-8 text), null when unknown.
        virtual boost::shared_ptr<IProvider::Info> providerInfo(boost::string_view name) = 0;
        virtual boost::shared_ptr<ICertificateStore> store(const SessionRef &session,
                                                           boost::string_view name) = 0;
        virtual boost::shared_ptr<ICertificate::Info>
        certificateInfo(const SessionRef &session,
                        const boost::shared_ptr<ICertificate> &certificate,
                        boost::string_view storeName) = 0;
    };

    static boost::shared_ptr<Impl> instance();

    static std::set<boost::shared_ptr<ICertificate>>
    certificates(const SessionRef &session, boost::optional<std::string> storeName);
    static ProviderSet providers(const SessionRef &session, boost::optional<int> providerType);
    static const std::vector<boost::shared_ptr<IProvider::Info>> &providerInfos();
    static boost::shared_ptr<IProvider::AlgorithmParamSet>
    algorithmParamSet(boost::string_view oid);
    static boost::shared_ptr<IProvider::Info> providerInfo(boost::string_view name);
    static boost::shared_ptr<ICertificateStore> store(const SessionRef &session,
                                                      boost::string_view name);
    static boost::shared_ptr<ICertificate::Info>
    certificateInfo(const SessionRef &session,
                    const boost::shared_ptr<ICertificate> &certificate,
                    boost::string_view storeName);

    /// The first provider, in provider order, whose name matches a UTF-8 name; null for an
    /// empty name or none. None that names a token vendor whose library cannot be used
    /// raises that library's error (`BackEnds::checkNamedVendor`).
    static boost::shared_ptr<IProvider> provider(const SessionRef &session,
                                                 boost::string_view name);

    /// The algorithms of a known provider (filled from the provider on first use when its
    /// entry lists none); empty for an unknown provider.
    static std::set<std::string> algorithms(const IProvider &provider);

    /// Drops every cache the registry keeps (tables, CSP listings, system stores, name
    /// lookups), so that the next call reads everything afresh. For tests.
    static void resetCaches();
};

/// Whether the provider's name and `name` contain one another, ignoring case.
bool isProviderNamed(const std::wstring &name, const boost::shared_ptr<IProvider> &provider);

} // namespace orvalen::plugin::crypto
