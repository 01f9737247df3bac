#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/i_certificate.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvalen::plugin::crypto {

struct ClientInfo;
struct SignatureFactory;

/// The objects the CryptoAPI back end makes for the crypto core. A member left empty makes
/// nothing: listings are empty and makers answer null.
struct CryptoApiBackEnd
{
    /// A provider object of a type, name and optional key container; not checked.
    std::function<boost::shared_ptr<IProvider>(
        int type, const std::wstring &name, const boost::optional<std::wstring> &container)>
        provider;

    /// Every installed CSP, in the system's enumeration order.
    std::function<std::vector<boost::shared_ptr<IProvider>>(const boost::weak_ptr<Session> &)>
        installedProviders;

    /// A certificate from its bytes; without a format, base64 text or DER by the data.
    std::function<boost::shared_ptr<ICertificate>(
        const std::string &data, const boost::optional<ICertificate::Format> &format)>
        certificate;

    /// A Windows certificate store by name and store type (0 system, 2 memory).
    std::function<boost::shared_ptr<ICertificateStore>(const std::string &name, int type)>
        registryStore;

    /// The store over the certificates of one provider's key containers.
    std::function<boost::shared_ptr<ICertificateStore>(const boost::shared_ptr<IProvider> &)>
        providerStore;

    std::function<boost::shared_ptr<IPrivateKey>(const boost::shared_ptr<ICertificate> &)>
        privateKey;

    std::function<boost::shared_ptr<ICsrCreator>()> csrCreator;

    /// Deletes a key container (UTF-8 name) of a provider; never throws.
    std::function<void(const IProvider &provider, const std::string &container)> deleteContainer;

    /// The CryptoAPI signature factory of a signature type; refuses unknown types.
    std::function<std::unique_ptr<SignatureFactory>(const std::string &type)> signatureFactory;

    /// Sets a CryptoAPI certificate's friendly name (UTF-8); false for an empty name.
    std::function<bool(ICertificate &certificate, boost::string_view name)> setFriendlyName;
};

/// The objects the PKCS#11 token back end makes for the crypto core.
struct TokenBackEnd
{
    std::function<boost::shared_ptr<IProvider>(const boost::shared_ptr<cryptoki::Device> &)>
        provider;

    /// One provider per token device of the session's token modules, asked afresh.
    std::function<std::set<boost::shared_ptr<IProvider>>(const boost::weak_ptr<Session> &)>
        providers;

    /// The devices of every token module in module order; with a name, only those the back
    /// end's name rule accepts.
    std::function<std::vector<boost::shared_ptr<cryptoki::Device>>(
        const boost::weak_ptr<Session> &, const boost::optional<std::string> &name)>
        devices;

    /// The first device whose id, serial, label, model or alias equals the name ignoring case.
    std::function<boost::shared_ptr<cryptoki::Device>(const boost::weak_ptr<Session> &,
                                                      const std::string &name)>
        findDevice;

    std::function<boost::shared_ptr<ICertificateStore>(const boost::shared_ptr<cryptoki::Device> &)>
        deviceStore;

    std::function<std::unique_ptr<SignatureFactory>(const boost::shared_ptr<cryptoki::Device> &,
                                                    const std::string &type)>
        signatureFactory;

    /// Whether the token's public-key object with the container's id holds the
    /// certificate's key.
    std::function<bool(const cryptoki::Device &, const std::string &container, ICertificate &)>
        containerHoldsKey;
};

/// A loaded module that offers a token interface, as the crypto core uses it.
struct TokenModule
{
    std::string type; ///< the module descriptor's type
    std::function<cryptoki::DeviceSet()> devices;
    std::function<boost::shared_ptr<ICertificate>(const cryptoki::Device &, const ICertificate &)>
        findCertificate;
    std::function<void(bool enabled, bool reset)> setCacheMode;
    /// Raises the module's library error when its vendor library cannot be used (30042 when
    /// it is missing, 30043 when it offers no functions, the library's own error when it
    /// fails) or kept the module's last listing empty; nothing when it can.
    std::function<void()> checkLibrary;
};

/// What a live session shows the crypto core.
struct SessionView
{
    bool cacheEnabled = false;
    std::vector<TokenModule> tokenModules; ///< in module order
};

/// The session and module framework as the crypto core reaches it.
struct ModuleAccess
{
    /// The session's state when it can be locked; none when it is gone.
    std::function<boost::optional<SessionView>(const boost::weak_ptr<Session> &)> lock;

    /// The certificate-request creator of the token module that owns a device.
    std::function<boost::shared_ptr<ICsrCreator>(const cryptoki::Device &)> tokenCsrCreator;

    /// A new client information record for certificate requests.
    std::function<boost::shared_ptr<ClientInfo>()> clientInfo;
};

/// The back ends registered with this deliverable's crypto core. Each back end installs its
/// makers once at start-up; tests install fakes. Readers get a snapshot that stays valid
/// while they use it.
class BackEnds final
{
public:
    static void setCryptoApi(CryptoApiBackEnd backEnd);
    static void setToken(TokenBackEnd backEnd);
    static void setModules(ModuleAccess access);

    static std::shared_ptr<const CryptoApiBackEnd> cryptoApi();
    static std::shared_ptr<const TokenBackEnd> token();
    static std::shared_ptr<const ModuleAccess> modules();

    /// The CSPs the CryptoAPI back end lists; none when it lists none or its libraries are
    /// missing (30004), so that a machine without CryptoAPI still finds and uses its tokens.
    static std::vector<boost::shared_ptr<IProvider>>
    installedCsps(const boost::weak_ptr<Session> &session);

    /// The session's view when the session can be locked.
    static boost::optional<SessionView> lockSession(const boost::weak_ptr<Session> &session);

    /// For a name from a request (a token or provider) that nothing answered: when it names
    /// the vendor of a token module (the module's type occurs in it, ignoring case) whose
    /// library cannot be used, raises that module's error (30042, 30043, or the library's own
    /// when it fails). A module without a usable library lists no tokens; only a request that
    /// names its tokens learns why.
    static void checkNamedVendor(const boost::weak_ptr<Session> &session, boost::string_view name);
};

} // namespace orvalen::plugin::crypto
