/*
 * Stands in for a certificate whose key belongs to a provider: the DER bytes are parsed by an
 * inner ssl::Certificate, which answers the questions about names, dates, usage and encoding,
 * while the provider given at construction is handed back when asked for. Signing code that looks
 * up the certificate's provider can thus run with a plain OpenSSL certificate and a fake provider.
 */
#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/ssl/certificate.h"

#include <boost/shared_ptr.hpp>

namespace orvalen::plugin::xml::testing {

/// An OpenSSL certificate that names a provider as the holder of its key.
class ProvidedCertificate final : public crypto::ICertificate
{
public:
    ProvidedCertificate(const std::string &der, boost::shared_ptr<crypto::IProvider> provider)
        : inner_(der)
        , provider_(std::move(provider))
    {}

    wincrypt::Certificate *asWincrypt() override { return nullptr; }

    cryptoki::Certificate *asCryptoki() override { return nullptr; }

    // Points into this object, so the pointer must not outlive it.
    ssl::Certificate *asSsl() override { return &inner_; }

    // Empty: the key is reachable through the provider alone.
    boost::shared_ptr<crypto::IPrivateKey> privateKey() const override { return {}; }

    boost::shared_ptr<crypto::IPublicKey> publicKey() override { return inner_.publicKey(); }

    // The flag is ignored; the caller gets the same shared provider for true and false.
    boost::shared_ptr<crypto::IProvider> provider(bool) override { return provider_; }

    boost::optional<std::wstring> container() override { return boost::none; }

    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &) override
    {
        // A set of one entry, the same pointer that provider() returns; the session plays no part.
        return {provider_};
    }

    int version() override { return inner_.version(); }

    std::string encoded() override { return inner_.encoded(); }

    std::string issuer() override { return inner_.issuer(); }

    std::string subject() override { return inner_.subject(); }

    std::string serialNumber() override { return inner_.serialNumber(); }

    std::string hashAlgorithm() override { return inner_.hashAlgorithm(); }

    std::string signatureAlgorithm() override { return inner_.signatureAlgorithm(); }

    std::string friendlyName() override { return inner_.friendlyName(); }

    crypto::NameFields issuerFields() override { return inner_.issuerFields(); }

    crypto::NameFields subjectFields() override { return inner_.subjectFields(); }

    boost::posix_time::ptime notBefore() override { return inner_.notBefore(); }

    boost::posix_time::ptime notAfter() override { return inner_.notAfter(); }

    boost::optional<std::uint16_t> keyUsage() override { return inner_.keyUsage(); }

    boost::optional<std::wstring> subjectSignTool() override { return boost::none; }

    boost::optional<std::wstring> issuerSignTool() override { return boost::none; }

    boost::optional<boost::posix_time::ptime> privateKeyNotBefore() override { return boost::none; }

    boost::optional<boost::posix_time::ptime> privateKeyNotAfter() override { return boost::none; }

    std::vector<std::string> enhancedKeyUsage() override { return inner_.enhancedKeyUsage(); }

    boost::optional<std::string> thumbprint() override { return inner_.thumbprint(); }

    // Installation is refused whatever the provider or container name, so callers see a plain
    // false and nothing is stored.
    bool install(const crypto::IProvider &, boost::wstring_view) const override { return false; }

private:
    ssl::Certificate inner_;
    boost::shared_ptr<crypto::IProvider> provider_;
};

} // namespace orvalen::plugin::xml::testing
