#pragma once

#include "crypto/crypto_core/device.h"
#include "shared/export.h"

#include <QtPlugin>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <set>
#include <string>
#include <string_view>

namespace orvalen::plugin {
class Session;
} // namespace orvalen::plugin

namespace orvalen::plugin::cryptoki {
class ICryptoki;
} // namespace orvalen::plugin::cryptoki

namespace orvalen::plugin::crypto {
class ICertificate;
class ICsrCreator;
} // namespace orvalen::plugin::crypto

namespace orvalen::plugin::module {

/// What a token module offers the Crypto module and the host: its present tokens, their
/// containers and certificates, certificate writing and deleting, certificate requests and a
/// switchable cache of those lists.
class PLUGIN_EXPORT IToken
{
public:
    virtual ~IToken();
    /// Starts watching the slots for token events.
    virtual void startEventDetection(const std::string &moduleName) = 0;
    /// Switches the list cache; `reset` with `enabled` also drops the loaded library.
    virtual void setCacheMode(bool enabled, bool reset) = 0;
    /// The module's PKCS#11 library, initialised; null when none is usable now.
    virtual boost::shared_ptr<cryptoki::ICryptoki> cryptoki() const = 0;

    /// Raises the library's error when the module's tokens could not be listed for want of a
    /// usable library; nothing when they could. For requests that name a token of this
    /// vendor and found none.
    virtual void checkLibrary() const { cryptoki(); }

    /// The session of the owning module.
    virtual boost::weak_ptr<Session> session() = 0;
    /// The present tokens of supported models, by id, then slot.
    virtual cryptoki::DeviceSet devices() = 0;
    /// The key container names of the token.
    virtual std::set<std::string> containers(const cryptoki::Device &device) = 0;
    /// One certificate object per certificate on the token.
    virtual std::set<boost::shared_ptr<crypto::ICertificate>>
    certificates(const cryptoki::Device &device) = 0;
    /// Writes the certificate onto the token next to its key.
    virtual bool addCertificate(const cryptoki::Device &device,
                                const crypto::ICertificate &certificate,
                                std::wstring_view container) = 0;
    /// Removes the token's copy of the certificate.
    virtual bool deleteCertificate(const cryptoki::Device &device,
                                   const crypto::ICertificate &certificate) = 0;
    /// The token's own copy of the certificate, or null.
    virtual boost::shared_ptr<crypto::ICertificate>
    findCertificate(const cryptoki::Device &device, const crypto::ICertificate &certificate) = 0;
    /// The container of the certificate's key; `keyType` (may be null) receives its type.
    virtual boost::optional<std::wstring> findContainer(const cryptoki::Device &device,
                                                        const crypto::ICertificate &certificate,
                                                        unsigned long *keyType) = 0;
    /// A new certificate-request maker for this module's tokens.
    virtual boost::shared_ptr<crypto::ICsrCreator> csrCreator() = 0;
    /// Makes the vendor's library wrapper.
    virtual boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const = 0;
};

} // namespace orvalen::plugin::module

Q_DECLARE_INTERFACE(orvalen::plugin::module::IToken, "plugin.IToken")
