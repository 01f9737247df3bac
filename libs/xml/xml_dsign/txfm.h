#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_hash.h"
#include "crypto/crypto_core/i_provider.h"

#include <boost/shared_ptr.hpp>
#include <xsec/transformers/TXFMBase.hpp>

#include <cstddef>
#include <string>

namespace orvalen::plugin::xml {

/// A chain element that stands for bytes already digested: it hands on no bytes, only the
/// digest made of them (its octets and the OID of its algorithm), which the `TXFM` after it
/// takes instead of digesting.
class DigestedInput final : public TXFMBase
{
public:
    DigestedInput(xercesc::DOMDocument *document, std::string algorithm, std::string value);

    const std::string &algorithm() const { return algorithm_; }

    const std::string &value() const { return value_; }

    void setInput(TXFMBase *newInput) override;
    ioType getInputType() const override;
    ioType getOutputType() const override;
    nodeType getNodeType() const override;
    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override;

private:
    std::string algorithm_;
    std::string value_;
};

/// The last element of a reference's or of `SignedInfo`'s chain: digests everything the
/// chain delivers with a provider's hash (`provider->hash(certificate, algorithm)`, bound to
/// the certificate's key when there is one) and hands out the digest bytes. A UTF-8
/// byte-order mark at the start of the input is not digested. After a `DigestedInput` it
/// hands out that digest, which must be of its own algorithm (else CryptoException 30036).
class TXFM final : public TXFMBase
{
public:
    TXFM(xercesc::DOMDocument *document,
         const boost::shared_ptr<crypto::IProvider> &provider,
         const boost::shared_ptr<crypto::ICertificate> &certificate,
         const char *algorithm,
         std::size_t length);
    ~TXFM() override;

    TXFM(const TXFM &) = delete;
    TXFM &operator=(const TXFM &) = delete;

    /// Reads the whole input as a stream and digests it (or takes a `DigestedInput`'s digest).
    void setInput(TXFMBase *newInput) override;
    ioType getInputType() const override;
    ioType getOutputType() const override;
    nodeType getNodeType() const override;
    unsigned int readBytes(XMLByte *const toFill, const unsigned int maxToFill) override;
    xercesc::DOMDocument *getDocument() const override;
    xercesc::DOMNode *getFragmentNode() const override;
    const XMLCh *getFragmentId() const override;

    /// The hash object, whose `sign` and `verify` work on the digest just made.
    crypto::IHash &hash() const { return *hash_; }

    const boost::shared_ptr<crypto::ICertificate> &certificate() const { return certificate_; }

private:
    boost::shared_ptr<crypto::ICertificate> certificate_;
    boost::shared_ptr<crypto::IHash> hash_;
    std::string algorithm_;
    std::string digest_;
    std::size_t position_ = 0;
};

} // namespace orvalen::plugin::xml
