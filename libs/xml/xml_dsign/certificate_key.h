#pragma once

#include "crypto/crypto_core/i_certificate.h"

#include <boost/shared_ptr.hpp>
#include <xsec/enc/XSECCryptoKey.hpp>

namespace orvalen::plugin::xml {

/// The key object through which XML-Security-C hands a certificate to the GOST algorithm
/// handlers: both key kinds keep it here, so the handlers read it without knowing which one
/// they were given. The library owns the key once it is set on a signature.
class CertificateKey : public XSECCryptoKey
{
public:
    explicit CertificateKey(const boost::shared_ptr<crypto::ICertificate> &certificate)
        : certificate_(certificate)
    {}

    KeyType getKeyType() const override { return KEY_NONE; }

    const XMLCh *getProviderName() const override { return nullptr; }

    const boost::shared_ptr<crypto::ICertificate> &certificate() const { return certificate_; }

private:
    boost::shared_ptr<crypto::ICertificate> certificate_;
};

/// The signer's certificate, whose provider holds the private key.
class PrivateKey final : public CertificateKey
{
public:
    explicit PrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate)
        : CertificateKey(certificate)
    {}

    XSECCryptoKey *clone() const override { return new PrivateKey(certificate()); }
};

/// A certificate found in a signature (the text of a `ds:X509Certificate` or of a
/// WS-Security `BinarySecurityToken`), held as a CryptoAPI certificate. Text that is not
/// base64 fails with the decoder's error, bytes that are no certificate with the
/// certificate's.
class PublicKey final : public CertificateKey
{
public:
    explicit PublicKey(const wchar_t *base64Certificate);

    XSECCryptoKey *clone() const override { return new PublicKey(certificate()); }

private:
    explicit PublicKey(const boost::shared_ptr<crypto::ICertificate> &certificate)
        : CertificateKey(certificate)
    {}
};

} // namespace orvalen::plugin::xml
