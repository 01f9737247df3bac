#pragma once

#include "crypto/crypto_core/forward.h"
#include "shared/export.h"

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <set>
#include <string>

namespace orvalen::plugin::crypto {

/// A cryptographic provider: a CryptoAPI CSP (with or without a bound key container) or a
/// token device (then `device()` is not null and `type()` is 0).
class PLUGIN_EXPORT IProvider : private boost::noncopyable
{
public:
    /// One entry of the table of known providers and token models.
    struct Info
    {
        int type = 0;     ///< CryptoAPI provider type; 0 for token models
        int vendor = 0;   ///< 0 Rutoken, 1 JaCarta, 2 ESMART, 3 Quarnet, 4 Crypto-Pro, 5 Signal-COM
        int hardware = 0; ///< 1 for a token model reached through PKCS#11
        std::wstring name;
        std::string typeName;
        std::string alternativeName;
        std::string displayName; ///< UTF-8
        std::string family;      ///< two letters and one digit
        std::set<std::wstring> aliases;
        std::set<std::string> algorithms; ///< filled from the provider itself when empty
        std::set<std::string> oids;
    };

    /// One algorithm suite.
    struct AlgorithmParamSet
    {
        std::string publicKeyAlgorithm;
        std::string signatureAlgorithm;
        std::string digestAlgorithm;
        std::set<std::string> paramSets;
    };

    virtual ~IProvider() = default;

    virtual boost::optional<std::string> description() const = 0;
    virtual boost::optional<std::string> family() const = 0;
    virtual std::set<boost::shared_ptr<IProvider>>
    providers(const boost::weak_ptr<Session> &session) const = 0;
    virtual std::set<std::wstring> containers() const = 0;
    virtual std::set<std::string> algorithms() const = 0;
    virtual std::set<boost::shared_ptr<ICertificate>> certificates() const = 0;
    virtual boost::shared_ptr<IPublicKey> publicKey() const = 0;
    virtual boost::shared_ptr<cryptoki::Device> device() const = 0;
    virtual boost::shared_ptr<ICertificate>
    findCertificate(const boost::shared_ptr<ICertificate> &certificate) const = 0;
    virtual boost::shared_ptr<IHash> hash(const boost::shared_ptr<ICertificate> &certificate,
                                          boost::string_view algorithm) const = 0;
    virtual const int &type() const = 0;
    virtual const std::wstring &name() const = 0;
    virtual boost::optional<std::wstring> container(const ICertificate &certificate) const = 0;
    virtual boost::optional<std::wstring> boundContainer() const = 0;
    virtual boost::optional<std::wstring> version() const = 0;
};

} // namespace orvalen::plugin::crypto
