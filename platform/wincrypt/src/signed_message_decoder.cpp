/*
 * Decodes a CMS signed message in phases: update() collects the message, parse() decodes it at the
 * final update, and detached content may follow up to a second final update. Attached content
 * normally arrives through the scanner's callback, which feeds the digests and then either the
 * stream output or content_. One digest runs per hash algorithm, and finishDigests() turns them
 * into values_, which verify() compares with the signed attributes before it checks the signature.
 * The signer and certificate getters need the decoded cms_, and verify() also needs the Done
 * phase.
 */
#include "signed_message_decoder.h"

#include "api_error.h"
#include "der.h"
#include "key_material.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// Runs an OpenSSL i2d function on a null pointer, which makes OpenSSL allocate the buffer. The
// bytes are copied into the result and the buffer is released here; a length of zero or less
// counts as an encoding failure.
template <class Encode>
std::string i2dString(Encode &&encode)
{
    unsigned char *der = nullptr;
    const int length = encode(&der);
    if (length <= 0) {
        fail(CRYPT_E_ASN1_ERROR);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

// Only the hash group is searched, so an OID of another kind, such as a signature algorithm, ends
// in CRYPT_E_UNKNOWN_ALGO.
ALG_ID hashAlgorithmOf(const ASN1_OBJECT *object)
{
    const std::string oid = objectText(object);
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(
        CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid.c_str()), CRYPT_HASH_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        fail(CRYPT_E_UNKNOWN_ALGO);
    }
    return info->Algid;
}

// The pointers from the get0 calls belong to the signer and must not be freed here.
ALG_ID signerHashAlgorithm(CMS_SignerInfo *signer)
{
    X509_ALGOR *digest = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
    if (digest == nullptr) {
        fail(CRYPT_E_UNKNOWN_ALGO);
    }
    const ASN1_OBJECT *object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    return hashAlgorithmOf(object);
}

std::string bytesOf(const ASN1_STRING *string)
{
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(string)),
                       static_cast<std::size_t>(ASN1_STRING_length(string)));
}

// An empty blob gives an empty string without a look at pbData.
std::string blobBytes(const CRYPTOAPI_BLOB &blob)
{
    if (blob.cbData == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(blob.pbData), blob.cbData);
}

} // namespace

// The scanner's callback captures this, so the object has to stay at its address; the deleted copy
// operations also rule out moving it. Without a stream, output_ stays null, and that is what makes
// attached content collect in content_.
SignedMessageDecoder::SignedMessageDecoder(DWORD flags, const CMSG_STREAM_INFO *stream)
    : detached_((flags & CMSG_DETACHED_FLAG) != 0)
    , scanner_([this](const BYTE *data, std::size_t size) { attachedContent(data, size); })
{
    if (stream != nullptr) {
        output_ = stream->pfnStreamOutput;
        outputArgument_ = stream->pvArg;
    }
}

// Opens one context per distinct algorithm: two signers that both use SHA-256 share one. An
// algorithm without an EVP digest is passed over here and shows up as CRYPT_E_UNKNOWN_ALGO when a
// signer that uses it is verified. The flag is set even for an empty list, so that
// attachedContent() does not repeat the setup for each piece.
void SignedMessageDecoder::startDigests(const std::vector<ALG_ID> &algorithms)
{
    digestsStarted_ = true;
    for (const ALG_ID algorithm : algorithms) {
        const EVP_MD *md = digestFor(algorithm);
        const bool known = std::any_of(digests_.begin(), digests_.end(), [&](const auto &item) {
            return item.first == algorithm;
        });
        if (md == nullptr || known) {
            continue;
        }
        OpensslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
            fail(NTE_FAIL);
        }
        digests_.emplace_back(algorithm, std::move(context));
    }
}

void SignedMessageDecoder::digest(const BYTE *data, std::size_t size)
{
    if (size == 0) {
        return;
    }
    for (auto &item : digests_) {
        if (EVP_DigestUpdate(item.second.get(), data, size) != 1) {
            fail(NTE_FAIL);
        }
    }
}

// Moves the results into values_, keyed by algorithm, where verify() looks them up. A finalised
// context cannot take more data, so the contexts are dropped.
void SignedMessageDecoder::finishDigests()
{
    for (auto &item : digests_) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(item.second.get(), value, &length) != 1) {
            fail(NTE_FAIL);
        }
        values_[item.first].assign(reinterpret_cast<char *>(value), length);
    }
    digests_.clear();
}

void SignedMessageDecoder::attachedContent(const BYTE *data, std::size_t size)
{
    // The signer infos come after the content in a CMS message, so the first piece has to choose
    // its digests from the algorithm list that precedes the content.
    if (!digestsStarted_) {
        std::vector<ALG_ID> algorithms;
        for (const auto &oid : scanner_.digestAlgorithms()) {
            PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY,
                                                     const_cast<char *>(oid.c_str()),
                                                     CRYPT_HASH_ALG_OID_GROUP_ID);
            // An unknown OID does not stop the decoding, since signers with other algorithms can
            // still be verified.
            if (info != nullptr) {
                algorithms.push_back(info->Algid);
            }
        }
        startDigests(algorithms);
    }
    digest(data, size);
    if (output_ == nullptr) {
        content_.append(reinterpret_cast<const char *>(data), size);
        return;
    }
    // Pieces go out with the final flag FALSE; parse() makes the closing call with TRUE. A
    // callback that returns FALSE ends the update with CRYPT_E_MSG_ERROR.
    if (size != 0
        && output_(outputArgument_, const_cast<BYTE *>(data), static_cast<DWORD>(size), FALSE)
               == FALSE) {
        fail(CRYPT_E_MSG_ERROR);
    }
}

// The meaning of the data depends on phase_. In Message it is the encoded message, and final
// triggers parse(), which moves on to Content (detached) or Done (attached). In Content it is the
// detached content, and final finishes the digests. In Done a further update fails.
void SignedMessageDecoder::update(const BYTE *data, std::size_t size, bool final)
{
    if (size != 0 && data == nullptr) {
        fail(E_INVALIDARG);
    }
    switch (phase_) {
    case Phase::Message:
        if (detached_) {
            encoded_.append(reinterpret_cast<const char *>(data), size);
        } else {
            scanner_.feed(data, size);
        }
        if (final) {
            // Attached messages went through the scanner, so parse() works on what finish()
            // returns; detached ones were gathered in encoded_ directly.
            if (!detached_) {
                streamedContent_ = scanner_.streamed();
                encoded_ = scanner_.finish();
            }
            parse();
        }
        return;
    case Phase::Content:
        digest(data, size);
        if (final) {
            finishDigests();
            phase_ = Phase::Done;
        }
        return;
    case Phase::Done:
        fail(CRYPT_E_MSG_ERROR);
    }
}

void SignedMessageDecoder::parse()
{
    gostEngine();
    // d2i advances the pointer it is given, hence the separate p.
    const auto *p = reinterpret_cast<const unsigned char *>(encoded_.data());
    cms_.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(encoded_.size())));
    if (!cms_) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    if (OBJ_obj2nid(CMS_get0_type(cms_.get())) != NID_pkcs7_signed) {
        fail(CRYPT_E_INVALID_MSG_TYPE);
    }
    // The decoded structure holds its own copies, so the encoded bytes can be released before the
    // content is handled.
    encoded_.clear();
    encoded_.shrink_to_fit();

    // A get1 call hands over the stack and a reference to each certificate, so both are released
    // after the DER copies are made. For a null stack sk_X509_num gives -1 and the loop does not
    // run.
    STACK_OF(X509) *certificates = CMS_get1_certs(cms_.get());
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509 *certificate = sk_X509_value(certificates, i);
        certificates_.push_back(
            i2dString([&](unsigned char **out) { return i2d_X509(certificate, out); }));
    }
    sk_X509_pop_free(certificates, X509_free);

    ASN1_OCTET_STRING **content = CMS_get0_content(cms_.get());
    const bool hasContent = streamedContent_ || (content != nullptr && *content != nullptr);
    // The two must differ: a detached message must carry no content and an attached one must carry
    // some. Equal values mean that the flag and the message disagree.
    if (detached_ == hasContent) {
        fail(CRYPT_E_UNEXPECTED_ENCODING);
    }
    std::vector<ALG_ID> algorithms;
    for (DWORD i = 0; i < signerCount(); ++i) {
        algorithms.push_back(signerHashAlgorithm(signer(i)));
    }
    // The content is still to come, so the digests are opened now and stay open until the second
    // final update.
    if (detached_) {
        startDigests(algorithms);
        phase_ = Phase::Content;
        return;
    }
    phase_ = Phase::Done;
    if (!streamedContent_) {
        // A message whose layout was not streamed: its content is digested here.
        startDigests(algorithms);
        content_ = bytesOf(*content);
        digest(reinterpret_cast<const BYTE *>(content_.data()), content_.size());
        if (output_ != nullptr
            && output_(outputArgument_,
                       reinterpret_cast<BYTE *>(content_.empty() ? nullptr : &content_[0]),
                       static_cast<DWORD>(content_.size()),
                       FALSE)
                   == FALSE) {
            fail(CRYPT_E_MSG_ERROR);
        }
        if (output_ != nullptr) {
            content_.clear();
        }
    } else if (!digestsStarted_) {
        // Streamed content that held no bytes never reached the digests: the digest is the
        // one of no data.
        startDigests(algorithms);
    }
    // The digests are finished before the closing callback, so values_ is already filled when the
    // output learns that the message is complete.
    finishDigests();
    if (output_ != nullptr && output_(outputArgument_, nullptr, 0, TRUE) == FALSE) {
        fail(CRYPT_E_MSG_ERROR);
    }
}

const std::vector<std::string> &SignedMessageDecoder::certificates() const
{
    if (!cms_) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    return certificates_;
}

DWORD SignedMessageDecoder::signerCount() const
{
    if (!cms_) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    // A message of another content type than signed data has no signer list at all.
    const int count = sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms_.get()));
    return count > 0 ? static_cast<DWORD>(count) : 0;
}

// Returns a pointer owned by cms_, valid as long as the decoder is. The index check comes first
// because OpenSSL would answer an index out of range with null.
CMS_SignerInfo *SignedMessageDecoder::signer(DWORD index) const
{
    if (index >= signerCount()) {
        fail(CRYPT_E_INVALID_INDEX);
    }
    return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms_.get()), static_cast<int>(index));
}

std::pair<std::string, std::string> SignedMessageDecoder::signerId(DWORD index) const
{
    ASN1_OCTET_STRING *keyId = nullptr;
    X509_NAME *issuer = nullptr;
    ASN1_INTEGER *serial = nullptr;
    // A signer named by subject key identifier has no issuer and serial number, and ends here too.
    if (CMS_SignerInfo_get0_signer_id(signer(index), &keyId, &issuer, &serial) != 1
        || issuer == nullptr || serial == nullptr) {
        fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    const std::string name =
        i2dString([&](unsigned char **out) { return i2d_X509_NAME(issuer, out); });
    // DER stores the integer with the most significant byte first, CryptoAPI the other way round.
    // 02 02 01 23 loses its tag and length to become 01 23, then is reversed to 23 01.
    std::string number =
        derContent(i2dString([&](unsigned char **out) { return i2d_ASN1_INTEGER(serial, out); }));
    std::reverse(number.begin(), number.end());
    return {name, number};
}

std::string SignedMessageDecoder::content() const
{
    if (!cms_) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    return content_;
}

// Finds the signer by comparing issuer DER and serial bytes exactly, in the byte order that
// signerId() produces, then leaves the check to the overload that takes an index.
void SignedMessageDecoder::verify(const CERT_INFO &certificate) const
{
    if (phase_ != Phase::Done) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    const std::pair<std::string, std::string> wanted{blobBytes(certificate.Issuer),
                                                     blobBytes(certificate.SerialNumber)};
    DWORD index = 0;
    while (index < signerCount() && signerId(index) != wanted) {
        ++index;
    }
    if (index == signerCount()) {
        fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    verify(index, certificate.SubjectPublicKeyInfo);
}

void SignedMessageDecoder::verify(DWORD index, const CERT_PUBLIC_KEY_INFO &publicKey) const
{
    if (phase_ != Phase::Done) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    CMS_SignerInfo *info = signer(index);
    const ALG_ID hash = signerHashAlgorithm(info);
    const EVP_MD *md = digestFor(hash);
    const auto key = KeyMaterial::fromPublicDer(joinPublicKeyInfo(publicKey));
    const std::string signature = bytesOf(CMS_SignerInfo_get0_signature(info));

    const auto value = values_.find(hash);
    if (value == values_.end()) {
        fail(CRYPT_E_UNKNOWN_ALGO);
    }
    // Without signed attributes the signature covers the content's digest itself; with them, this
    // is replaced below by the digest of the attributes.
    std::string signedDigest = value->second;
    const int count = CMS_signed_get_attr_count(info);
    if (count > 0) {
        // The -3 makes OpenSSL return null unless the attribute occurs exactly once and has
        // exactly one value, so an ambiguous digest is refused along with a missing one.
        const auto *digest = static_cast<const ASN1_OCTET_STRING *>(CMS_signed_get0_data_by_OBJ(
            info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (digest == nullptr) {
            fail(CRYPT_E_AUTH_ATTR_MISSING);
        }
        // With signed attributes the signature covers only them, so this comparison is what ties
        // the content to the signature. Without it, altered content would still verify.
        if (bytesOf(digest) != value->second) {
            fail(CRYPT_E_HASH_VALUE);
        }
        // The signature covers the DER of the attributes as a SET OF, sorted by encoding.
        std::vector<std::string> attributes;
        for (int i = 0; i < count; ++i) {
            X509_ATTRIBUTE *attribute = CMS_signed_get_attr(info, i);
            attributes.push_back(
                i2dString([&](unsigned char **out) { return i2d_X509_ATTRIBUTE(attribute, out); }));
        }
        // The order has to match the one the signer hashed; SignedMessageEncoder sorts in
        // derSetOf() in the same way.
        std::sort(attributes.begin(), attributes.end());
        std::string content;
        for (const auto &attribute : attributes) {
            content += attribute;
        }
        const std::string set = derElement(0x31, content);
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(set.data(), set.size(), value, &length, md, nullptr) != 1) {
            fail(NTE_FAIL);
        }
        signedDigest.assign(reinterpret_cast<char *>(value), length);
    }
    if (!key->verify(signedDigest, signature, hash)) {
        fail(NTE_BAD_SIGNATURE);
    }
}

} // namespace orvalen::plugin::wincrypt::standin
