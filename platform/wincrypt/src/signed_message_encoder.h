#pragma once

#include "key_material.h"
#include "openssl_engine.h"
#include "provider_context.h"

#include <memory>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// A CMS SignedData message being encoded: one signer, its signed attributes, the given
/// certificates. The content is digested as it is fed; attached content is written out at
/// once, so memory does not grow with the content. With a known content length the message
/// has definite lengths (its sizes are worked out ahead: they do not depend on the content's
/// bytes), otherwise indefinite-length BER with the content in OCTET STRING segments. The
/// signer's private key is taken at the final update, so that a locked or missing key fails
/// there.
class SignedMessageEncoder final
{
public:
    SignedMessageEncoder(const CMSG_SIGNED_ENCODE_INFO &info,
                         DWORD flags,
                         const CMSG_STREAM_INFO *stream);

    SignedMessageEncoder(const SignedMessageEncoder &) = delete;
    SignedMessageEncoder &operator=(const SignedMessageEncoder &) = delete;

    void update(const BYTE *data, std::size_t size, bool final);

    /// The whole message of an encoder without stream output, after the final update.
    const std::string &message() const;

    const std::vector<std::string> &certificates() const { return certificates_; }

private:
    std::string signerInfo(const std::string &digest, const std::string &signature) const;

    std::string signedAttributes(const std::string &digest) const;

    /// Everything before the content's bytes, and everything after them.
    std::string prefix(std::size_t signerInfosSize) const;

    std::string suffix(const std::string &signerInfos) const;

    void emit(std::string &bytes, bool final);

    bool detached_;
    bool streamed_;
    bool definite_;
    std::size_t contentLength_ = 0;
    PFN_CMSG_STREAM_OUTPUT output_ = nullptr;
    void *outputArgument_ = nullptr;

    std::shared_ptr<ProviderContext> provider_;
    DWORD keySpec_;
    ALG_ID hashAlgorithm_;
    const EVP_MD *md_;
    std::string digestAlgorithm_;    ///< DER AlgorithmIdentifier
    std::string signatureAlgorithm_; ///< DER AlgorithmIdentifier
    std::size_t signatureSize_;
    std::string signerId_; ///< DER IssuerAndSerialNumber
    std::vector<std::string> attributes_;
    std::vector<std::string> certificates_;

    OpensslPtr<EVP_MD_CTX> digest_;
    std::size_t fed_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::string buffered_; ///< attached content of an encoder without stream output
    std::string message_;
    std::string chunk_;
};

} // namespace orvalen::plugin::wincrypt::standin
