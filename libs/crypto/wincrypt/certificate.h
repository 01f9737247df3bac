#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "wincrypt/wincrypt_constants.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <string>
#include <utility>

namespace orvalen::plugin::wincrypt {

class Provider;

/// A certificate held as a CryptoAPI certificate context. Getters answer their empty value
/// when the context has nothing to give; they never throw for a missing or malformed
/// extension or property.
class Certificate final : public crypto::ICertificate
{
public:
    /// From base64 text (PEM armour allowed) for the format Base64, else from DER bytes.
    /// ApplicationException 20006 for no data, CryptoException 30040 when no bytes remain,
    /// SystemException when CryptoAPI refuses the bytes.
    Certificate(boost::string_view data, const Format &format);

    /// The same, with base64 text told from DER bytes by the data.
    explicit Certificate(boost::string_view data);

    /// Takes over one reference to `context`, released when the certificate goes.
    explicit Certificate(PCCERT_CONTEXT context);

    ~Certificate() override;

    /// The context, owned by this certificate; valid while it lives.
    PCCERT_CONTEXT context() const { return context_; }

    Certificate *asWincrypt() override { return this; }

    cryptoki::Certificate *asCryptoki() override { return nullptr; }

    ssl::Certificate *asSsl() override { return nullptr; }

    /// The private key of the certificate's container, proven once and kept; CryptoException
    /// 30001 when there is none.
    boost::shared_ptr<crypto::IPrivateKey> privateKey() const override;
    boost::shared_ptr<crypto::IPublicKey> publicKey() override;

    /// The provider of the key-provider property; with `search`, else the installed
    /// provider whose sign-tool fragment and algorithms fit the certificate. Kept once found.
    boost::shared_ptr<crypto::IProvider> provider(bool search) override;
    boost::optional<std::wstring> container() override;

    /// The provider found, else the known providers whose fragments occur in the subject's
    /// sign tool.
    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &session) override;
    int version() override;
    std::string encoded() override;

    /// "<oid>=<value>; ..." in Windows-1251 (characters it lacks are dropped).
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

    /// The 20 bytes of the SHA-1 of the encoding.
    boost::optional<std::string> thumbprint() override;

    /// Writes the certificate into the container's key (the exchange key, else the signature
    /// key) and binds the context to the container with that key spec; false for an empty
    /// container or one that cannot be opened. CryptoException 30005, with nothing changed,
    /// when the container's key is not the certificate's; SystemException when the key
    /// refuses the certificate. The container is tried silently first; a key that cannot be
    /// used so gets the password dialog, whose remembered passwords live in the back end's
    /// session (`backEndSession`).
    bool install(const crypto::IProvider &provider, boost::wstring_view container) const override;

    /// Sets the key-provider property of the context: the container, the provider's name and
    /// type, the key spec. False for an empty container or when CryptoAPI refuses it.
    bool linkToContainer(const crypto::IProvider &provider,
                         boost::wstring_view container,
                         unsigned long keySpec = AT_KEYEXCHANGE) const;

private:
    const CERT_INFO *info() const;

    boost::shared_ptr<crypto::IProvider> providerCache_;
    mutable boost::shared_ptr<crypto::IPrivateKey> privateKeyCache_;
    boost::shared_ptr<crypto::IPublicKey> publicKeyCache_;
    PCCERT_CONTEXT context_;
};

/// The first attribute of that type in the issuer's or the subject's name; an empty text
/// when the name has none.
boost::optional<std::wstring> nameAttribute(PCCERT_CONTEXT context, bool issuer, const char *oid);

/// The name as "<oid>=<value>; ..." in Windows-1251; empty when CryptoAPI gives no text.
std::string nameToText(DWORD encoding, const CERT_NAME_BLOB *name);

crypto::NameFields readNameFields(PCCERT_CONTEXT context, bool issuer);

/// The bytes when there are 1 to 102400 of them, else empty.
std::string blobToString(DWORD length, const BYTE *data);

/// The provider named by the key-provider property, bound to no container; null without one.
boost::shared_ptr<Provider> keyProvInfoProvider(PCCERT_CONTEXT context);

/// The known and installed provider whose sign-tool fragment occurs in the certificate's
/// sign tools and which offers the key's algorithm; the last one in table order wins.
boost::shared_ptr<crypto::IProvider>
searchProvider(Certificate &certificate, const boost::shared_ptr<crypto::IPublicKey> &key);

/// The two ends of a private-key usage period extension, when it has both.
boost::optional<std::pair<boost::posix_time::ptime, boost::posix_time::ptime>>
privateKeyUsagePeriod(PCCERT_CONTEXT context, const char *oid);

} // namespace orvalen::plugin::wincrypt
