#pragma once

#include "openssl_engine.h"

#include <openssl/cms.h>

#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

struct CmsDeleter
{
    void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); }
};

/// A CMS SignedData message being decoded. The updates carry the message up to a final
/// update; with the detached flag they then carry the content, which is only digested, up
/// to a second final update. Attached content is handed to the stream output after the
/// message's final update.
class SignedMessageDecoder final
{
public:
    SignedMessageDecoder(DWORD flags, const CMSG_STREAM_INFO *stream);

    SignedMessageDecoder(const SignedMessageDecoder &) = delete;
    SignedMessageDecoder &operator=(const SignedMessageDecoder &) = delete;

    void update(const BYTE *data, std::size_t size, bool final);

    /// CRYPT_E_STREAM_MSG_NOT_READY before the message's final update.
    const std::vector<std::string> &certificates() const;

    DWORD signerCount() const;

    /// Issuer (DER) and serial number (least significant byte first) of a signer.
    std::pair<std::string, std::string> signerId(DWORD index) const;

    /// The attached content.
    std::string content() const;

    /// Checks the signature of the signer that the certificate names, with the certificate's
    /// key: CRYPT_E_SIGNER_NOT_FOUND, CRYPT_E_HASH_VALUE, NTE_BAD_SIGNATURE.
    void verify(const CERT_INFO &certificate) const;

private:
    void parse();

    CMS_SignerInfo *signer(DWORD index) const;

    bool detached_;
    PFN_CMSG_STREAM_OUTPUT output_ = nullptr;
    void *outputArgument_ = nullptr;
    enum class Phase { Message, Content, Done } phase_ = Phase::Message;
    std::string encoded_;
    std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms_;
    std::vector<std::string> certificates_;
    /// Digests of the content, one per signer, in the signers' digest algorithms.
    std::vector<OpensslPtr<EVP_MD_CTX>> digests_;
    std::vector<std::string> values_;
};

} // namespace orvalen::plugin::wincrypt::standin
