#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "shared/export.h"

#include <boost/utility/string_view.hpp>
#include <openssl/x509.h>

#include <memory>

namespace orvalen::plugin::ssl {

/// A certificate held as an OpenSSL X.509 object: answers what the certificate itself says
/// and knows nothing of providers, containers, keys or stores.
class PLUGIN_EXPORT Certificate final : public crypto::ICertificate
{
public:
    using X509Ptr = std::unique_ptr<::X509, void (*)(::X509 *)>;

    /// From PEM, bare base64 or DER, told apart by the text.
    explicit Certificate(boost::string_view text);
    /// Takes the X.509 object over.
    explicit Certificate(X509Ptr certificate);
    ~Certificate() override;

    /// ApplicationException 20006 for empty text, 20013 for a format other than base64 or
    /// DER; CryptoException 30045 for bytes that are no certificate.
    static X509Ptr makeByFormat(boost::string_view text, Format format);
    static X509Ptr makeFromDer(boost::string_view der);

    /// The X.509 object, owned by this certificate.
    ::X509 *x509() const { return certificate_.get(); }

    wincrypt::Certificate *asWincrypt() override { return nullptr; }

    cryptoki::Certificate *asCryptoki() override { return nullptr; }

    Certificate *asSsl() override { return this; }

    boost::shared_ptr<crypto::IPrivateKey> privateKey() const override { return {}; }

    boost::shared_ptr<crypto::IPublicKey> publicKey() override;

    boost::shared_ptr<crypto::IProvider> provider(bool) override { return {}; }

    boost::optional<std::wstring> container() override { return boost::none; }

    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &) override
    {
        return {};
    }

    int version() override;
    std::string encoded() override;
    std::string issuer() override;
    std::string subject() override;
    std::string serialNumber() override;
    std::string hashAlgorithm() override;
    std::string signatureAlgorithm() override;

    std::string friendlyName() override { return {}; }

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

    bool install(const crypto::IProvider &, boost::wstring_view) const override { return false; }

private:
    X509Ptr certificate_;
    boost::shared_ptr<crypto::IPublicKey> publicKey_;
};

} // namespace orvalen::plugin::ssl
