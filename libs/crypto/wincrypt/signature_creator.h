#pragma once

#include "crypto/crypto_core/signature_factory.h"
#include "crypto/crypto_core/signed_attribute.h"

#include <vector>

namespace orvalen::plugin::wincrypt {

/// A CryptoAPI signature creator: the message flags and the signed attributes it signs with.
class Creator : public crypto::SignatureFactory::Creator
{
public:
    Creator(unsigned flags, std::vector<crypto::SignedAttribute> attributes)
        : flags_(flags)
        , attributes_(std::move(attributes))
    {}

    unsigned flags() const { return flags_; }

    const std::vector<crypto::SignedAttribute> &attributes() const { return attributes_; }

    /// The certificate's private key when the certificate may sign: CryptoException 30029
    /// without the digital-signature key usage; the key lookup's errors pass through.
    boost::shared_ptr<crypto::IPrivateKey>
    tryPrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate) const;

private:
    unsigned flags_;
    std::vector<crypto::SignedAttribute> attributes_;
};

namespace binary {

/// A CMS signature over the whole document, made by the certificate's private key.
class Creator : public wincrypt::Creator
{
public:
    using wincrypt::Creator::Creator;

    std::unique_ptr<std::stringstream>
    operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
               std::istream &document) const override;
};

namespace attached {

/// A CMS signature that holds the document.
class Creator final : public binary::Creator
{
public:
    explicit Creator(std::vector<crypto::SignedAttribute> attributes)
        : binary::Creator(0, std::move(attributes))
    {}
};

} // namespace attached

namespace detached {

/// A CMS signature without the document (CMSG_DETACHED_FLAG).
class Creator final : public binary::Creator
{
public:
    explicit Creator(std::vector<crypto::SignedAttribute> attributes)
        : binary::Creator(4, std::move(attributes))
    {}
};

} // namespace detached

} // namespace binary

} // namespace orvalen::plugin::wincrypt
