/*
 * Builds a CMS signed message with one signer, by assembling the DER or BER by hand around the
 * content. The constructor checks the arguments and prepares the parts that do not depend on the
 * content; update() then digests the content and, at the final call, signs the attributes and
 * closes the message. prefix() and suffix() produce the bytes around the content, and emit() sends
 * them to the stream callback or appends them to message_. For attached streamed content the
 * prefix leaves before the signature exists, so the sizes written in it must be predicted exactly.
 */
#include "signed_message_encoder.h"

#include "api_error.h"
#include "der.h"
#include "runtime.h"

#include <algorithm>

namespace orvalen::plugin::wincrypt::standin {

namespace {

const char dataOid[] = "1.2.840.113549.1.7.1";
const char signedDataOid[] = "1.2.840.113549.1.7.2";
const char contentTypeOid[] = "1.2.840.113549.1.9.3";
const char messageDigestOid[] = "1.2.840.113549.1.9.4";
const std::string endOfContents(2, '\0');
// Serves as the version of both the signed data and the signer info.
const std::string version1("\x02\x01\x01", 3);
// The explicit length matters: built from the literal alone, the string would stop at the zero
// byte and hold only the tag.
const std::string null("\x05\x00", 2);

/// The DER of a SET OF: its elements in the order of their encodings.
std::string derSetOf(std::vector<std::string> elements)
{
    // std::string compares bytes as unsigned values, which is the order DER asks for: an element
    // starting with 0x30 comes before one starting with 0xA0.
    std::sort(elements.begin(), elements.end());
    std::string content;
    for (const auto &element : elements) {
        content += element;
    }
    return derElement(0x31, content);
}

// An attribute is a SEQUENCE of its OID and a SET OF values, each value being given already
// encoded.
std::string attribute(const std::string &oid, std::vector<std::string> values)
{
    return derElement(0x30, derObjectIdentifier(oid, CRYPT_E_UNKNOWN_ALGO) + derSetOf(values));
}

// An empty blob is accepted whatever its pointer; a blob that claims bytes without a pointer is
// refused.
std::string blobBytes(const CRYPTOAPI_BLOB &blob)
{
    if (blob.cbData == 0) {
        return {};
    }
    if (blob.pbData == nullptr) {
        fail(E_INVALIDARG);
    }
    return std::string(reinterpret_cast<const char *>(blob.pbData), blob.cbData);
}

ALG_ID hashAlgorithmOf(const char *oid)
{
    if (oid == nullptr) {
        fail(E_INVALIDARG);
    }
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(
        CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), CRYPT_HASH_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        fail(CRYPT_E_UNKNOWN_ALGO);
    }
    return info->Algid;
}

} // namespace

// Resolves everything but the private key, so bad arguments fail before any output is written.
// Without a stream, contentLength_ starts at 0 and is set from the buffered content at the final
// update.
SignedMessageEncoder::SignedMessageEncoder(const CMSG_SIGNED_ENCODE_INFO &info,
                                           DWORD flags,
                                           const CMSG_STREAM_INFO *stream)
    : detached_((flags & CMSG_DETACHED_FLAG) != 0)
    , streamed_(stream != nullptr)
    , definite_(stream == nullptr || stream->cbContent != CMSG_INDEFINITE_LENGTH)
    , contentLength_(stream != nullptr ? stream->cbContent : 0)
{
    if (info.cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO) || info.cSigners != 1
        || info.rgSigners == nullptr || (info.cCertEncoded != 0 && info.rgCertEncoded == nullptr)) {
        fail(E_INVALIDARG);
    }
    if (stream != nullptr) {
        if (stream->pfnStreamOutput == nullptr) {
            fail(E_INVALIDARG);
        }
        output_ = stream->pfnStreamOutput;
        outputArgument_ = stream->pvArg;
    }
    const CMSG_SIGNER_ENCODE_INFO &signer = info.rgSigners[0];
    if (signer.cbSize < sizeof(CMSG_SIGNER_ENCODE_INFO) || signer.pCertInfo == nullptr
        || (signer.cAuthAttr != 0 && signer.rgAuthAttr == nullptr)) {
        fail(E_INVALIDARG);
    }
    // The shared pointer keeps the context alive until the final update asks it for the key.
    provider_ = Runtime::providers().find(signer.hCryptProv, NTE_BAD_UID);
    keySpec_ = signer.dwKeySpec;
    hashAlgorithm_ = hashAlgorithmOf(signer.HashAlgorithm.pszObjId);
    md_ = digestFor(hashAlgorithm_);
    if (md_ == nullptr) {
        fail(CRYPT_E_UNKNOWN_ALGO);
    }
    digestAlgorithm_ =
        derElement(0x30,
                   derObjectIdentifier(signer.HashAlgorithm.pszObjId, CRYPT_E_UNKNOWN_ALGO)
                       + blobBytes(signer.HashAlgorithm.Parameters));

    // The signature algorithm is the certificate's key algorithm, as OpenSSL writes it for
    // GOST and RSA keys; the signature's size follows from the certificate's key.
    const CERT_PUBLIC_KEY_INFO &publicKey = signer.pCertInfo->SubjectPublicKeyInfo;
    if (publicKey.Algorithm.pszObjId == nullptr) {
        fail(E_INVALIDARG);
    }
    const auto key = KeyMaterial::fromPublicDer(joinPublicKeyInfo(publicKey));
    signatureAlgorithm_ = derElement(
        0x30, derObjectIdentifier(publicKey.Algorithm.pszObjId, CRYPT_E_UNKNOWN_ALGO) + null);
    // The signature's length has to be known before signing, because prefix() writes lengths that
    // include it. An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key; the
    // GOST ones are 128 or 64 bytes.
    switch (key->algorithm()) {
    case KeyAlgorithm::Rsa:
        signatureSize_ = static_cast<std::size_t>(EVP_PKEY_get_size(key->key()));
        break;
    case KeyAlgorithm::Gost2012_512:
        signatureSize_ = 128;
        break;
    default:
        signatureSize_ = 64;
        break;
    }

    std::string serial = blobBytes(signer.pCertInfo->SerialNumber);
    if (serial.empty()) {
        fail(E_INVALIDARG);
    }
    // CryptoAPI keeps the serial number with its least significant byte first, while a DER INTEGER
    // starts with the most significant: 23 01 becomes 02 02 01 23.
    std::reverse(serial.begin(), serial.end());
    signerId_ = derElement(0x30, blobBytes(signer.pCertInfo->Issuer) + derElement(0x02, serial));

    for (DWORD i = 0; i < signer.cAuthAttr; ++i) {
        const CRYPT_ATTRIBUTE &given = signer.rgAuthAttr[i];
        if (given.pszObjId == nullptr || given.cValue == 0 || given.rgValue == nullptr) {
            fail(E_INVALIDARG);
        }
        std::vector<std::string> values;
        for (DWORD v = 0; v < given.cValue; ++v) {
            values.push_back(blobBytes(given.rgValue[v]));
        }
        attributes_.push_back(attribute(given.pszObjId, std::move(values)));
    }
    for (DWORD i = 0; i < info.cCertEncoded; ++i) {
        certificates_.push_back(blobBytes(info.rgCertEncoded[i]));
    }

    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), md_, nullptr) != 1) {
        fail(CRYPT_E_UNKNOWN_ALGO);
    }
}

// Adds the content type and the message digest to the caller's attributes and returns them as a
// sorted SET. The result depends only on attributes_ and the digest, so the bytes that update()
// signs and those that signerInfo() embeds are the same.
std::string SignedMessageEncoder::signedAttributes(const std::string &digest) const
{
    std::vector<std::string> all = attributes_;
    all.push_back(attribute(contentTypeOid, {derObjectIdentifier(dataOid, NTE_FAIL)}));
    all.push_back(attribute(messageDigestOid, {derElement(0x04, digest)}));
    return derSetOf(std::move(all));
}

std::string SignedMessageEncoder::signerInfo(const std::string &digest,
                                             const std::string &signature) const
{
    const std::string attributes = signedAttributes(digest);
    // The signed attributes appear as [0] IMPLICIT; the signature covers their SET encoding.
    return derElement(0x30,
                      version1 + signerId_ + digestAlgorithm_
                          + derElement(0xA0, derContent(attributes)) + signatureAlgorithm_
                          + derElement(0x04, signature));
}

// Each DER header states the size of all that follows inside it, so the sizes are worked out from
// the innermost element outwards. The caller passes the size of the signer infos, which come last
// in the message.
std::string SignedMessageEncoder::prefix(std::size_t signerInfosSize) const
{
    const std::string contentType = derObjectIdentifier(signedDataOid, NTE_FAIL);
    const std::string dataType = derObjectIdentifier(dataOid, NTE_FAIL);
    const std::string digestAlgorithms = derElement(0x31, digestAlgorithm_);
    std::size_t certificatesSize = 0;
    for (const auto &certificate : certificates_) {
        certificatesSize += certificate.size();
    }
    // The certificates' own header counts as well: 200 bytes of certificates need the header A0 81
    // C8, which makes 203.
    if (certificatesSize != 0) {
        certificatesSize += derHeader(0xA0, certificatesSize).size();
    }
    // Length octet 80 opens an element of indefinite length. Three are opened for the message, its
    // [0] and the signed data, and three more for attached content; suffix() has to close as many.
    if (!definite_) {
        std::string result =
            "\x30\x80" + contentType + "\xA0\x80" + "\x30\x80" + version1 + digestAlgorithms;
        if (detached_) {
            return result + derElement(0x30, dataType);
        }
        return result + "\x30\x80" + dataType + "\xA0\x80" + "\x24\x80";
    }
    std::string encapsulated; // the header of the encapsulated content, up to its bytes
    std::size_t encapsulatedSize = 0;
    if (detached_) {
        encapsulated = derElement(0x30, dataType);
        encapsulatedSize = encapsulated.size();
    } else {
        // For 5 bytes of content the headers are 04 05 and A0 07. With the 11 bytes of the data
        // OID, inner is 11 + 2 + 2 + 5 = 20, the outer header is 30 14, and encapsulatedSize is
        // 22.
        const std::string octets = derHeader(0x04, contentLength_);
        const std::string explicitHeader = derHeader(0xA0, octets.size() + contentLength_);
        const std::size_t inner =
            dataType.size() + explicitHeader.size() + octets.size() + contentLength_;
        encapsulated = derHeader(0x30, inner) + dataType + explicitHeader + octets;
        encapsulatedSize = derHeader(0x30, inner).size() + inner;
    }
    const std::size_t signedSize = version1.size() + digestAlgorithms.size() + encapsulatedSize
                                   + certificatesSize + signerInfosSize;
    const std::string signedHeader = derHeader(0x30, signedSize);
    const std::string explicitHeader = derHeader(0xA0, signedHeader.size() + signedSize);
    const std::size_t outer =
        contentType.size() + explicitHeader.size() + signedHeader.size() + signedSize;
    return derHeader(0x30, outer) + contentType + explicitHeader + signedHeader + version1
           + digestAlgorithms + encapsulated;
}

std::string SignedMessageEncoder::suffix(const std::string &signerInfos) const
{
    std::string result;
    // These have to precede the certificates, or the certificates would be read as part of the
    // content.
    if (!definite_ && !detached_) {
        result += endOfContents + endOfContents + endOfContents; // octets, [0], content info
    }
    if (!certificates_.empty()) {
        std::string all;
        for (const auto &certificate : certificates_) {
            all += certificate;
        }
        result += derElement(0xA0, all);
    }
    result += signerInfos;
    if (!definite_) {
        result += endOfContents + endOfContents + endOfContents; // signed data, [0], message
    }
    return result;
}

// Streamed bytes go straight to the callback, otherwise they are appended to message_. An empty
// piece is skipped unless it is final, since the callback still has to learn of the end. The size
// check guards the cast to DWORD.
void SignedMessageEncoder::emit(std::string &bytes, bool final)
{
    if (!streamed_) {
        message_ += bytes;
        return;
    }
    if (bytes.empty() && !final) {
        return;
    }
    if (bytes.size() > 0xFFFFFFFFu) {
        fail(NTE_BAD_LEN);
    }
    if (output_(outputArgument_,
                reinterpret_cast<BYTE *>(bytes.empty() ? nullptr : &bytes[0]),
                static_cast<DWORD>(bytes.size()),
                final ? TRUE : FALSE)
        == FALSE) {
        fail(CRYPT_E_MSG_ERROR);
    }
}

// Each call digests its data. Attached streamed content is also written out at once; otherwise
// nothing leaves before the final call. That call checks the length, signs and writes the rest.
void SignedMessageEncoder::update(const BYTE *data, std::size_t size, bool final)
{
    if (finished_) {
        fail(CRYPT_E_MSG_ERROR);
    }
    if (size != 0 && data == nullptr) {
        fail(E_INVALIDARG);
    }
    if (size != 0 && EVP_DigestUpdate(digest_.get(), data, size) != 1) {
        fail(NTE_FAIL);
    }
    fed_ += size;
    if (!streamed_) {
        // Without stream output the message is made whole at the end, with definite lengths.
        if (!detached_) {
            buffered_.append(reinterpret_cast<const char *>(data), size);
        }
        if (!final) {
            return;
        }
        // Now that all the content is here, its length is known and definite headers can be
        // written.
        contentLength_ = buffered_.size();
    } else if (definite_ && !detached_ && fed_ > contentLength_) {
        fail(CRYPT_E_MSG_ERROR);
    }

    // The sizes of the signer information do not depend on the digest's and signature's
    // values, so the header can be written before they are known.
    const std::size_t digestSize = static_cast<std::size_t>(EVP_MD_get_size(md_));
    // Measures a signer info filled with zero bytes of the right lengths, for example 32 for the
    // digest and 64 for the signature.
    const auto signerInfosSize = [&] {
        return derElement(
                   0x31,
                   signerInfo(std::string(digestSize, '\0'), std::string(signatureSize_, '\0')))
            .size();
    };

    if (!detached_ && streamed_) {
        chunk_.clear();
        if (!started_) {
            chunk_ = prefix(signerInfosSize());
            started_ = true;
        }
        if (size != 0) {
            // In the indefinite form each update becomes its own OCTET STRING segment: 3 bytes go
            // out as 04 03 and the bytes. With a definite length the single header is already in
            // the prefix.
            if (!definite_) {
                chunk_ += derHeader(0x04, size);
            }
            chunk_.append(reinterpret_cast<const char *>(data), size);
        } else if (final && !definite_ && fed_ == 0) {
            chunk_ += derHeader(0x04, 0);
        }
        // At the final update the chunk is held back, so that the last content and the suffix
        // leave in one callback marked final.
        if (!final) {
            emit(chunk_, false);
            return;
        }
    }
    if (!final) {
        return;
    }
    // With a declared length of 10, a final update that brings the total to 9 fails here, as the
    // header would promise more than was written.
    if (definite_ && !detached_ && fed_ != contentLength_) {
        fail(CRYPT_E_STREAM_INSUFFICIENT_DATA);
    }

    std::string digest(digestSize, '\0');
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(digest_.get(), reinterpret_cast<unsigned char *>(&digest[0]), &written)
            != 1
        || written != digestSize) {
        fail(NTE_FAIL);
    }
    const auto key = provider_->privateKey(keySpec_);
    // What gets signed is the digest of the attributes in their SET encoding; the content's digest
    // takes part only as the value of the message digest attribute.
    const std::string attributes = signedAttributes(digest);
    std::string attributesDigest(digestSize, '\0');
    if (EVP_Digest(attributes.data(),
                   attributes.size(),
                   reinterpret_cast<unsigned char *>(&attributesDigest[0]),
                   &written,
                   md_,
                   nullptr)
        != 1) {
        fail(NTE_FAIL);
    }
    const std::string signature = key->sign(attributesDigest, hashAlgorithm_);
    // A definite header may already have gone out with the predicted size, so a signature of
    // another length would leave its lengths wrong. The indefinite form states no such total.
    if (definite_ && signature.size() != signatureSize_) {
        fail(NTE_BAD_KEY);
    }
    const std::string signerInfos = derElement(0x31, signerInfo(digest, signature));
    finished_ = true;

    // Nothing has been written yet in these cases, so the prefix can use the actual size of the
    // signer infos. Detached content was only digested and is not part of the output.
    if (detached_ || !streamed_) {
        std::string whole = prefix(signerInfos.size());
        if (!detached_) {
            whole += buffered_;
            buffered_.clear();
            buffered_.shrink_to_fit();
        }
        whole += suffix(signerInfos);
        emit(whole, true);
        return;
    }
    chunk_ += suffix(signerInfos);
    emit(chunk_, true);
}

// Only an encoder without a stream keeps its message; a streamed one has passed its bytes to the
// callback.
const std::string &SignedMessageEncoder::message() const
{
    if (streamed_) {
        fail(E_INVALIDARG);
    }
    if (!finished_) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    return message_;
}

} // namespace orvalen::plugin::wincrypt::standin
