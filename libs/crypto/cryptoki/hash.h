#pragma once

#include "crypto/crypto_core/i_hash.h"
#include "crypto/cryptoki/pkcs11.h"
#include "shared/export.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <map>
#include <string>

namespace orvalen::plugin::crypto {
class ICertificate;
}

namespace orvalen::plugin::cryptoki {

struct Device;
class TokenSession;

/// The token digest mechanism of each digest OID, with its OID parameter (DER).
struct DigestMechanism
{
    CK_MECHANISM_TYPE type;
    std::string parameter;
};
PLUGIN_EXPORT const std::map<std::string, DigestMechanism> &digestMechanisms();

/// The token signing mechanism (used without a parameter) for each digest OID.
PLUGIN_EXPORT const std::map<std::string, CK_MECHANISM_TYPE> &signMechanisms();

/// A digest made on a token with the token's own mechanism, streamed in pieces of 4096
/// bytes. With a certificate the same `create` then signs the digest on the token with the
/// certificate's key (found by its exact public-key value) after the PIN prompt; `sign`
/// hands that signature out with its bytes reversed from the token's order. `verify`
/// always answers false.
class PLUGIN_EXPORT Hash final : public crypto::IHash
{
public:
    Hash(boost::shared_ptr<Device> device,
         boost::shared_ptr<crypto::ICertificate> certificate,
         boost::string_view algorithm);
    ~Hash() override;

    /// The raw digest in the token's order. CryptoException 30020 (before any session) for
    /// an algorithm or mechanism the token lacks; 30019, 30017, 30002, 30001 when signing
    /// cannot find the certificate, log in or find the key; CryptokiException for a failed
    /// token call. The session is closed on every way out. A token without a usable library
    /// raises CryptoException 30043.
    std::string create(std::istream &data) override;
    std::string sign() override { return signature; }
    bool verify(boost::string_view) override { return false; }

private:
    void signDigest(CK_SESSION_HANDLE session, const TokenSession &opened,
                    CK_MECHANISM_TYPE mechanism);

    boost::shared_ptr<Device> device;
    boost::shared_ptr<crypto::ICertificate> certificate;
    std::string digest;
    std::string signature;
    std::string algorithm;
};

} // namespace orvalen::plugin::cryptoki
