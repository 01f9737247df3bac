#pragma once

#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/provider_less.h"
#include "crypto/cryptoki/pkcs11.h"
#include "shared/export.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

namespace orvalen::plugin::cryptoki {

struct Device;

/// The token mechanisms the system names, with their algorithm texts.
const std::map<CK_MECHANISM_TYPE, std::string> &mechanismAlgorithms();

/// The provider of one token device: lists, describes and uses the token like a CSP. Its
/// type and name (the device id) are fixed at construction; it keeps the device alive.
class PLUGIN_EXPORT Provider final : public crypto::IProvider
{
public:
    explicit Provider(const boost::shared_ptr<Device> &device);
    ~Provider() override;

    /// The built-in description; for the Rutoken family "Рутокен ЭЦП 3.0" from firmware
    /// major version 3 on (compared as a number).
    boost::optional<std::string> description() const override;
    boost::optional<std::string> family() const override;
    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &session) const override;
    std::set<std::wstring> containers() const override;
    /// The algorithm texts of the token's mechanisms that the system names; empty when the
    /// token's library is not usable now. A fatal mechanism-list result raises.
    std::set<std::string> algorithms() const override;
    std::set<boost::shared_ptr<crypto::ICertificate>> certificates() const override;

    boost::shared_ptr<crypto::IPublicKey> publicKey() const override { return {}; }

    boost::shared_ptr<Device> device() const override { return device_; }

    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const boost::shared_ptr<crypto::ICertificate> &) const override
    {
        return {};
    }

    /// A hash on the token for the digest OID, signing with the certificate's key when given.
    boost::shared_ptr<crypto::IHash>
    hash(const boost::shared_ptr<crypto::ICertificate> &certificate,
         boost::string_view algorithm) const override;

    const int &type() const override { return type_; }

    const std::wstring &name() const override { return name_; }

    boost::optional<std::wstring> container(const crypto::ICertificate &) const override
    {
        return boundContainer_;
    }

    boost::optional<std::wstring> boundContainer() const override { return boundContainer_; }

    /// "hardware version: <hw> firmware version: <fw>".
    boost::optional<std::wstring> version() const override;

private:
    boost::shared_ptr<IProvider::Info> info() const;

    boost::shared_ptr<Device> device_;
    /// Providers without a built-in description are typed like the token entries.
    int type_ = 0;
    std::wstring name_;
    boost::optional<std::wstring> boundContainer_;
};

/// One new provider per token device of the session, in provider order.
crypto::ProviderSet providers(const boost::weak_ptr<Session> &session);

} // namespace orvalen::plugin::cryptoki
