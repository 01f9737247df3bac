#pragma once

#include "crypto/crypto_core/i_provider.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <xsec/framework/XSECAlgorithmHandler.hpp>

#include <string>

namespace orvalen::plugin::xml {

/// Does every digest, signature and signature check of one GOST family through a provider
/// of the system: the chain's bytes go into the provider's hash for `digestOid` (bound to
/// the key's certificate when signing or checking); signature values are the hash's
/// signature with its bytes reversed, in base64. Encryption and key creation are refused.
class AlgorithmHandler : public XSECAlgorithmHandler
{
public:
    AlgorithmHandler(const boost::shared_ptr<crypto::IProvider> &provider,
                     boost::string_view digestOid);
    ~AlgorithmHandler() override;

    bool encryptToSafeBuffer(TXFMChain *plainText,
                             XENCEncryptionMethod *encryptionMethod,
                             const XSECCryptoKey *key,
                             xercesc::DOMDocument *doc,
                             safeBuffer &result) const override;
    unsigned int decryptToSafeBuffer(TXFMChain *cipherText,
                                     XENCEncryptionMethod *encryptionMethod,
                                     const XSECCryptoKey *key,
                                     xercesc::DOMDocument *doc,
                                     safeBuffer &result) const override;
    bool appendDecryptCipherTXFM(TXFMChain *cipherText,
                                 XENCEncryptionMethod *encryptionMethod,
                                 const XSECCryptoKey *key,
                                 xercesc::DOMDocument *doc) const override;
    unsigned int signToSafeBuffer(TXFMChain *inputBytes,
                                  const XMLCh *URI,
                                  const XSECCryptoKey *key,
                                  unsigned int outputLength,
                                  safeBuffer &result) const override;
    bool verifyBase64Signature(TXFMChain *inputBytes,
                               const XMLCh *URI,
                               const char *sig,
                               unsigned int outputLength,
                               const XSECCryptoKey *key) const override;
    bool appendSignatureHashTxfm(TXFMChain *inputBytes,
                                 const XMLCh *URI,
                                 const XSECCryptoKey *key) const override;
    bool appendHashTxfm(TXFMChain *inputBytes, const XMLCh *URI) const override;
    XSECCryptoKey *createKeyForURI(const XMLCh *uri,
                                   const unsigned char *keyBuffer,
                                   unsigned int keyLen) const override;
    XSECAlgorithmHandler *clone() const override;

    const std::string &digestOid() const { return digestOid_; }

private:
    boost::shared_ptr<crypto::IProvider> provider_;
    std::string digestOid_;
};

/// GOST R 34.11-94 digests and GOST R 34.10-2001 signatures.
class Gost94AlgorithmHandler final : public AlgorithmHandler
{
public:
    explicit Gost94AlgorithmHandler(const boost::shared_ptr<crypto::IProvider> &provider);
};

/// GOST R 34.11-2012 256-bit digests and GOST R 34.10-2012 256-bit signatures.
class Gost2012Hash256AlgorithmHandler final : public AlgorithmHandler
{
public:
    explicit Gost2012Hash256AlgorithmHandler(const boost::shared_ptr<crypto::IProvider> &provider);
};

/// GOST R 34.11-2012 512-bit digests and GOST R 34.10-2012 512-bit signatures.
class Gost2012Hash512AlgorithmHandler final : public AlgorithmHandler
{
public:
    explicit Gost2012Hash512AlgorithmHandler(const boost::shared_ptr<crypto::IProvider> &provider);
};

/// Prepares XML-Security-C for signing and checking with the provider: initialises the
/// library (one count, to be matched by one `XSECPlatformUtils::Terminate` of the caller)
/// and registers the GOST handlers for their eight URIs, replacing earlier registrations.
/// A null provider or a library failure -> CryptoException 30034.
void initializeXmlSignature(const boost::shared_ptr<crypto::IProvider> &provider);

} // namespace orvalen::plugin::xml
