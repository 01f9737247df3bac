#pragma once

#include "attached_content_scanner.h"
#include "openssl_engine.h"

#include <openssl/cms.h>

#include <map>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

struct CmsDeleter
{
    void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); }
};

/// A CMS SignedData message being decoded. The updates carry the message up to a final
/// update; with the detached flag they then carry the content, which is only digested, up
/// to a second final update. Attached content is digested and handed to the stream output
/// as it arrives, so that only the parts around it are held.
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

    /// Checks the signature of the first signer that the certificate names (issuer and serial
    /// number), with the certificate's key: CRYPT_E_SIGNER_NOT_FOUND, CRYPT_E_HASH_VALUE,
    /// NTE_BAD_SIGNATURE.
    void verify(const CERT_INFO &certificate) const;

    /// Checks the signature of the signer of that index with the key: CRYPT_E_INVALID_INDEX,
    /// CRYPT_E_HASH_VALUE, NTE_BAD_SIGNATURE. Signers that share a certificate are told apart
    /// only so.
    void verify(DWORD index, const CERT_PUBLIC_KEY_INFO &key) const;

private:
    void parse();

    void attachedContent(const BYTE *data, std::size_t size);

    void startDigests(const std::vector<ALG_ID> &algorithms);

    void digest(const BYTE *data, std::size_t size);

    void finishDigests();

    CMS_SignerInfo *signer(DWORD index) const;

    bool detached_;
    PFN_CMSG_STREAM_OUTPUT output_ = nullptr;
    void *outputArgument_ = nullptr;
    enum class Phase { Message, Content, Done } phase_ = Phase::Message;
    std::string encoded_;
    AttachedContentScanner scanner_;
    bool streamedContent_ = false;
    bool digestsStarted_ = false;
    std::string content_; ///< attached content kept for CMSG_CONTENT_PARAM without stream output
    std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms_;
    std::vector<std::string> certificates_;
    /// Digests of the content, one per digest algorithm, and their values once finished.
    std::vector<std::pair<ALG_ID, OpensslPtr<EVP_MD_CTX>>> digests_;
    std::map<ALG_ID, std::string> values_;
};

} // namespace orvalen::plugin::wincrypt::standin
