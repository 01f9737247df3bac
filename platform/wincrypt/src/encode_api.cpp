// Encoding and decoding of ASN.1 structures, and the signing of certificate requests.

#include "api_error.h"
#include "der.h"
#include "object_decoder.h"
#include "object_encoder.h"
#include "runtime.h"

using namespace orvalen::plugin::wincrypt::standin;

namespace {

// Runs three CryptoAPI calls on top of the object encoder, the decoder and the providers' keys.
// Each call checks its arguments, builds the complete result in memory, and only then hands it
// over with the caller's buffer and size pointer. The signing call uses the same encoder as the
// plain encoding call, then hashes, signs and wraps the bytes. No result is kept between calls, so
// a size query repeats the full work.
void checkEncoding(DWORD encoding)
{
    // One of the two bits is enough and extra bits are ignored; a value with neither, such as 0,
    // is refused.
    if ((encoding & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        fail(E_INVALIDARG);
    }
}

} // namespace

BOOL CryptEncodeObject(DWORD dwCertEncodingType,
                       LPCSTR lpszStructType,
                       const void *pvStructInfo,
                       BYTE *pbEncoded,
                       DWORD *pcbEncoded)
{
    return guardedBool([&] {
        checkEncoding(dwCertEncodingType);
        if (pcbEncoded == nullptr) {
            fail(E_INVALIDARG);
        }
        answerBytes(pbEncoded, pcbEncoded, encodeObject(lpszStructType, pvStructInfo));
    });
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType,
                       LPCSTR lpszStructType,
                       const BYTE *pbEncoded,
                       DWORD cbEncoded,
                       DWORD dwFlags,
                       void *pvStructInfo,
                       DWORD *pcbStructInfo)
{
    return guardedBool([&] {
        checkEncoding(dwCertEncodingType);
        // A nonzero flag is refused rather than ignored, because one like CRYPT_DECODE_ALLOC_FLAG
        // would change what pvStructInfo points to.
        if (dwFlags != 0) {
            fail(E_INVALIDARG);
        }
        // The input is decoded in full first, since the output size depends on its contents.
        const DecodedImage image = DecodedImage::decode(lpszStructType, pbEncoded, cbEncoded);
        answerSized(static_cast<BYTE *>(pvStructInfo), pcbStructInfo, image.size(), [&](BYTE *out) {
            image.write(out);
        });
    });
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv,
                                   DWORD dwKeySpec,
                                   DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType,
                                   const void *pvStructInfo,
                                   PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                   const void *pvHashAuxInfo,
                                   BYTE *pbEncoded,
                                   DWORD *pcbEncoded)
{
    return guardedBool([&] {
        // Stricter than checkEncoding: PKCS_7_ASN_ENCODING alone passes there but fails here.
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pvHashAuxInfo != nullptr
            || pSignatureAlgorithm == nullptr || pSignatureAlgorithm->pszObjId == nullptr
            || pcbEncoded == nullptr) {
            fail(E_INVALIDARG);
        }
        // CryptoAPI structure types may be small numbers cast to pointers or strings, so both
        // sides are normalised instead of comparing pointers.
        if (structureType(lpszStructType) != structureType(X509_CERT_REQUEST_TO_BE_SIGNED)) {
            fail(ERROR_FILE_NOT_FOUND);
        }
        const auto context = Runtime::providers().find(hCryptProv, NTE_BAD_UID);
        // For entries of the signature group Algid holds the hash algorithm: 1.2.840.113549.1.1.11
        // yields CALG_SHA_256, which digestFor can use. The OID of a plain hash is not found in
        // this group.
        PCCRYPT_OID_INFO algorithm = CryptFindOIDInfo(
            CRYPT_OID_INFO_OID_KEY, pSignatureAlgorithm->pszObjId, CRYPT_SIGN_ALG_OID_GROUP_ID);
        if (algorithm == nullptr) {
            fail(NTE_BAD_ALGID);
        }
        const EVP_MD *md = digestFor(algorithm->Algid);
        if (md == nullptr) {
            fail(NTE_BAD_ALGID);
        }
        const std::string toBeSigned = encodeObject(lpszStructType, pvStructInfo);
        std::string digest(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
        unsigned int length = 0;
        if (EVP_Digest(toBeSigned.data(),
                       toBeSigned.size(),
                       reinterpret_cast<unsigned char *>(&digest[0]),
                       &length,
                       md,
                       nullptr)
            != 1) {
            fail(NTE_FAIL);
        }
        // The key is used for the size query as well, so both calls answer the same size
        // and a locked key is unlocked on the first.
        const std::string signature =
            context->privateKey(dwKeySpec)->sign(digest, algorithm->Algid);
        // The parameters are copied as ready DER behind the OID. With a null pbData nothing is
        // appended, whatever cbData says.
        const std::string signatureAlgorithm =
            derElement(0x30,
                       encodeOid(pSignatureAlgorithm->pszObjId)
                           + std::string(reinterpret_cast<const char *>(
                                             pSignatureAlgorithm->Parameters.pbData),
                                         pSignatureAlgorithm->Parameters.pbData == nullptr
                                             ? 0
                                             : pSignatureAlgorithm->Parameters.cbData));
        // The bytes that were hashed go in unchanged, or the signature would not match. The zero
        // byte that opens the BIT STRING means no unused bits, so a 64-byte signature makes 65
        // bytes of content.
        const std::string request = derElement(
            0x30,
            toBeSigned + signatureAlgorithm + derElement(0x03, std::string(1, '\0') + signature));
        answerBytes(pbEncoded, pcbEncoded, request);
    });
}
