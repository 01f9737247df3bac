#pragma once

#include "crypto/crypto_core/forward.h"
#include "shared/export.h"

#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvalen::plugin::crypto {

/// The attributes of a distinguished name by dotted-OID key, as wide text. Every key of the
/// name-field template is present; attributes the name lacks have no value.
using NameFields = std::unordered_map<std::wstring, boost::optional<std::wstring>>;

/// A certificate as every back end presents it. Getters that have nothing to give answer an
/// empty value rather than throw. Names are Windows-1251 texts "<oid>=<value>; ...".
class PLUGIN_EXPORT ICertificate : private boost::noncopyable
{
public:
    /// How certificate bytes are encoded.
    enum Format {
        Base64 = 0, ///< base64 text, with or without PEM armour lines
        Raw = 1,    ///< the form the CryptoAPI binary signature creator asks keys for
        Der = 2,    ///< DER bytes
    };

    /// A certificate found with the store that holds it.
    struct Info
    {
        boost::shared_ptr<ICertificate> certificate;
        boost::shared_ptr<ICertificateStore> store;
    };

    virtual ~ICertificate() = default;

    virtual wincrypt::Certificate *asWincrypt() = 0;
    virtual cryptoki::Certificate *asCryptoki() = 0;
    virtual ssl::Certificate *asSsl() = 0;
    virtual boost::shared_ptr<IPrivateKey> privateKey() const = 0;
    virtual boost::shared_ptr<IPublicKey> publicKey() = 0;

    /// The provider that holds the key; `search` also searches the installed providers.
    virtual boost::shared_ptr<IProvider> provider(bool search) = 0;
    virtual boost::optional<std::wstring> container() = 0;
    virtual std::set<boost::shared_ptr<IProvider>>
    providers(const boost::weak_ptr<Session> &session) = 0;

    /// The X.509 version, 0-based (2 is v3).
    virtual int version() = 0;
    virtual std::string encoded() = 0;
    virtual std::string issuer() = 0;
    virtual std::string subject() = 0;

    /// Serial number octets, least significant first.
    virtual std::string serialNumber() = 0;
    virtual std::string hashAlgorithm() = 0;
    virtual std::string signatureAlgorithm() = 0;
    virtual std::string friendlyName() = 0;
    virtual NameFields issuerFields() = 0;
    virtual NameFields subjectFields() = 0;
    virtual boost::posix_time::ptime notBefore() = 0;
    virtual boost::posix_time::ptime notAfter() = 0;

    /// First octet of the key-usage bit string in the low byte, second in the high byte.
    virtual boost::optional<std::uint16_t> keyUsage() = 0;
    virtual boost::optional<std::wstring> subjectSignTool() = 0;
    virtual boost::optional<std::wstring> issuerSignTool() = 0;
    virtual boost::optional<boost::posix_time::ptime> privateKeyNotBefore() = 0;
    virtual boost::optional<boost::posix_time::ptime> privateKeyNotAfter() = 0;
    virtual std::vector<std::string> enhancedKeyUsage() = 0;

    /// SHA-1 of the DER encoding.
    virtual boost::optional<std::string> thumbprint() = 0;
    virtual bool install(const IProvider &provider, boost::wstring_view container) const = 0;
};

} // namespace orvalen::plugin::crypto
