#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "shared/export.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

namespace orvalen::plugin::ssl {
class Certificate;
} // namespace orvalen::plugin::ssl

namespace orvalen::plugin::cryptoki {

struct Device;

/// A certificate kept on a token: what the certificate says, read with OpenSSL, plus the
/// token that holds it, the container of its key and writing it onto the token. Immutable
/// apart from the remembered container name; keeps its device alive.
class PLUGIN_EXPORT Certificate final : public crypto::ICertificate
{
public:
    /// `value` is the DER encoding; bytes that are no certificate raise the OpenSSL layer's
    /// exception.
    Certificate(const boost::shared_ptr<Device> &device, boost::string_view value);
    ~Certificate() override;

    const boost::shared_ptr<Device> &device() const { return device_; }

    wincrypt::Certificate *asWincrypt() override { return nullptr; }

    Certificate *asCryptoki() override { return this; }

    ssl::Certificate *asSsl() override { return nullptr; }

    boost::shared_ptr<crypto::IPrivateKey> privateKey() const override;
    boost::shared_ptr<crypto::IPublicKey> publicKey() override;
    /// A new provider of the certificate's token.
    boost::shared_ptr<crypto::IProvider> provider(bool search) override;
    /// The container of the key, asked of the token until it has been found once.
    boost::optional<std::wstring> container() override;
    /// Every token provider of the session.
    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &session) override;

    int version() override;
    std::string encoded() override;
    std::string issuer() override;
    std::string subject() override;
    std::string serialNumber() override;
    std::string hashAlgorithm() override;
    std::string signatureAlgorithm() override;
    std::string friendlyName() override;
    crypto::NameFields issuerFields() override;
    crypto::NameFields subjectFields() override;
    boost::posix_time::ptime notBefore() override;
    boost::posix_time::ptime notAfter() override;
    boost::optional<std::uint16_t> keyUsage() override;
    boost::optional<std::wstring> subjectSignTool() override;
    boost::optional<std::wstring> issuerSignTool() override;
    boost::optional<boost::posix_time::ptime> privateKeyNotBefore() override;
    boost::optional<boost::posix_time::ptime> privateKeyNotAfter() override;
    std::vector<std::string> enhancedKeyUsage() override;
    boost::optional<std::string> thumbprint() override;
    /// Writes the certificate onto its own token; the provider is not used.
    bool install(const crypto::IProvider &provider, boost::wstring_view container) const override;

private:
    boost::shared_ptr<Device> device_;
    boost::shared_ptr<ssl::Certificate> certificate;
    boost::optional<std::wstring> containerCache;
};

} // namespace orvalen::plugin::cryptoki
