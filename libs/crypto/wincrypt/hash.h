#pragma once

#include "crypto/crypto_core/i_hash.h"
#include "crypto/wincrypt/scoped_handle.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <string>

namespace orvalen::plugin::wincrypt {

/// A digest made by a CryptoAPI hash object in a provider's context, which can be signed
/// with the key of the provider's bound container. Made for one digest: `create` once, then
/// `sign` if wanted. Digests and signatures are raw bytes in CryptoAPI's order.
class PrivateKey;

class Hash final : public crypto::IHash
{
public:
    /// A hash for a certificate: digested and checked in a verify context (of the
    /// certificate's provider, else of the first installed provider that has the algorithm),
    /// so checking a signature never opens a key container nor asks a password. Only `sign`
    /// opens the certificate's private key, whose errors then pass through. CryptoException
    /// 30008 for an empty or unknown OID; SystemException when no provider makes the hash.
    Hash(const boost::shared_ptr<crypto::ICertificate> &certificate, boost::string_view algorithm);

    /// A hash in a context of its own for the provider: its bound container, or a verify
    /// context (silent) when it has none. `algorithm` is a digest OID resolved through the
    /// CryptoAPI OID database. SystemException for an empty or unknown OID or a refused
    /// hash object; CryptoException 30004 when no context can be acquired.
    Hash(const crypto::IProvider &provider, boost::string_view algorithm);

    /// The same with a CryptoAPI algorithm id, taken unchanged.
    Hash(const crypto::IProvider &provider, unsigned int algorithmId);

    ~Hash() override;

    /// Digests everything the stream yields, in pieces of 4096 bytes; SystemException when
    /// CryptoAPI refuses a step.
    std::string create(std::istream &data) override;

    /// Signs the digest with the exchange key, else with the signature key; when neither
    /// signs, the failure of the exchange key is raised. An empty signature is no signature:
    /// CryptoException 30036 when both key specs give one.
    std::string sign() override;

    /// The signature of the digest made with the container key of `keySpec`; for a
    /// certificate the digest is carried into its private key's context first.
    std::string signImpl(unsigned long keySpec);

    /// Checks a signature of the digest against the certificate's public key; false for a
    /// signature that does not match. A hash made for a provider has no public key to check
    /// against: CryptoException 30002.
    bool verify(boost::string_view signature) override;

private:
    Hash(const crypto::IProvider &provider,
         const boost::optional<std::string> &algorithm,
         unsigned int id);

    void createHash(ALG_ID algorithm);

    /// The digest, fetched from the hash object once (that finishes it).
    const std::string &digest();

    /// The hash object that signs: the own one for the provider forms; for a certificate a
    /// hash in its private key's context holding the digest, both made on the first call.
    ::HCRYPTHASH signingHash();

    boost::shared_ptr<crypto::ICertificate> certificate_;
    boost::shared_ptr<PrivateKey> privateKey_;
    HCRYPTPROV provider_;
    HCRYPTHASH hash_;
    ALG_ID algorithm_ = 0;
    boost::optional<std::string> digest_;
    HCRYPTHASH keyHash_; // lives in the private key's context: released before it
};

/// The SHA-1 of a public key's bits (for the subject key identifier of a request), made by
/// a hash of the provider; empty for a null key information.
std::string keyIdentifier(const crypto::IProvider &provider, const CERT_PUBLIC_KEY_INFO *key);

} // namespace orvalen::plugin::wincrypt
