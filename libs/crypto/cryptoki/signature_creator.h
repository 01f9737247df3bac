#pragma once

#include "crypto/crypto_core/signature_factory.h"
#include "crypto/crypto_core/signed_attribute.h"
#include "shared/export.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace orvalen::plugin::cryptoki {

struct Device;

/// A signer whose key stays on a token device.
class PLUGIN_EXPORT Creator : public crypto::SignatureFactory::Creator
{
public:
    Creator(boost::shared_ptr<Device> device,
            unsigned flags,
            std::vector<crypto::SignedAttribute> attributes);

protected:
    const boost::shared_ptr<Device> device;
    /// The CMS flag word; only `CMS_DETACHED` (0x40) is read.
    const unsigned flags;
    const std::vector<crypto::SignedAttribute> attributes;
};

namespace binary {

/// CMS SignedData signed through the token engine with the token key of the certificate:
/// opens a session, finds the certificate by issuer serial, checks digitalSignature (30029
/// before 30019 and before any PIN), logs in (30017), finds the public key by its exact value
/// (30002 none at all, 30005 none matching) and the private key by its CKA_ID (30001), then
/// signs by C_Sign. A token call that fails, inside the engine too, raises CryptokiException
/// with its result. CryptoException 30043 when the token's library is not usable.
class PLUGIN_EXPORT Creator : public cryptoki::Creator
{
public:
    using cryptoki::Creator::Creator;

    std::unique_ptr<std::stringstream> operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                                                  std::istream &input) const override;
};

namespace attached {
class PLUGIN_EXPORT Creator final : public binary::Creator
{
public:
    Creator(boost::shared_ptr<Device> device, std::vector<crypto::SignedAttribute> attributes);
};
} // namespace attached

namespace detached {
class PLUGIN_EXPORT Creator final : public binary::Creator
{
public:
    Creator(boost::shared_ptr<Device> device, std::vector<crypto::SignedAttribute> attributes);
};
} // namespace detached

} // namespace binary

} // namespace orvalen::plugin::cryptoki
