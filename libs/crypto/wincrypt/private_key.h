#pragma once

#include "crypto/crypto_core/i_private_key.h"
#include "crypto/crypto_core/signed_attribute.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <vector>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::wincrypt {

/// The private key of a certificate, in the key container of a CryptoAPI provider. The
/// key's provider handle is acquired once, at construction (a locked container asks its
/// password through the provider's own prompt), and released with the key. Signing writes
/// CMS SignedData in streaming mode: neither the content nor the message is held whole.
class PrivateKey final : public crypto::IPrivateKey
{
public:
    /// Acquires the key named by the certificate's key-provider property, else by the copy
    /// that the certificate's provider holds. ApplicationException 20003 when the user
    /// cancels, CryptoException 30047 for a provider of the wrong type, SystemException
    /// otherwise. A certificate of another back end gives a key without a handle.
    /// The key is first acquired silently; only a key that cannot be used so asks for its
    /// password in the PIN dialog, whose remembered passwords live in `session`'s cache (the
    /// back end's registered session by default). A container whose key is not the
    /// certificate's is CryptoException 30001.
    explicit PrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate);
    PrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate,
               const boost::weak_ptr<Session> &session);
    ~PrivateKey() override;

    boost::shared_ptr<crypto::ICertificate> certificate() override { return certificate_; }

    /// The provider and container of the handle; null without a handle.
    boost::shared_ptr<crypto::IProvider> provider() override;

    /// Writes one CMS SignedData over the content (`flags`: CMSG_DETACHED_FLAG leaves the
    /// content out); definite lengths for the format Der, indefinite-length BER otherwise.
    /// A key that fails is tried once more with its signature key. CryptoException 30004
    /// without a provider, 30033 for an unknown provider, 30021 for algorithms other than
    /// GOST, 30048 for a signed attribute value that cannot be encoded.
    bool sign(std::istream &content,
              std::ostream &out,
              unsigned int flags,
              crypto::ICertificate::Format format,
              const std::vector<crypto::SignedAttribute> &attributes) const override;

    /// One signing attempt with the current key spec.
    bool signImpl(std::istream &content,
                  std::ostream &out,
                  unsigned int flags,
                  crypto::ICertificate::Format format,
                  const std::vector<crypto::SignedAttribute> &attributes) const;

    unsigned long keySpec() const { return keySpec_; }

    /// The key's provider handle, owned by the key; 0 without a key.
    unsigned long handle() const { return provider_; }

private:
    boost::shared_ptr<crypto::ICertificate> certificate_;
    ::HCRYPTPROV provider_ = 0;
    mutable DWORD keySpec_ = 0;
};

/// Turns the attribute values into their DER: adds the signing time (now) when it is missing,
/// reads a given one as seconds since 1970 or "%Y-%m-%dT%H:%M:%SZ", and encodes INTEGER,
/// OCTET STRING (hex text) and UTF8String values. CryptoException 30048 with the value as
/// its message for a value that cannot be encoded.
void normalizeAttributes(std::vector<crypto::SignedAttribute> &attributes);

} // namespace orvalen::plugin::wincrypt
