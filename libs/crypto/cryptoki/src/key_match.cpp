/*
 * Finds the public key object on a token that belongs to an X.509 certificate. The two sides wrap
 * the same key differently, so `certificateKeyValue` and `tokenKeyValue` each reduce theirs to
 * plain bytes, which `findPublicKey` compares. An empty value stands for a key that is missing,
 * unreadable or of a type not handled here.
 */
#include "crypto/cryptoki/key_match.h"

#include "crypto/cryptoki/token_session.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <memory>

namespace orvalen::plugin::cryptoki {

namespace {

bool isGost(int nid)
{
    return nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256
           || nid == NID_id_GostR3410_2012_512;
}

/// The content of a DER OCTET STRING; empty when the bytes are not one.
std::string octetContent(const unsigned char *bytes, long length)
{
    std::unique_ptr<ASN1_OCTET_STRING, void (*)(ASN1_OCTET_STRING *)> octets(
        d2i_ASN1_OCTET_STRING(nullptr, &bytes, length), &ASN1_OCTET_STRING_free);
    if (!octets) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(octets.get())),
                       static_cast<std::size_t>(ASN1_STRING_length(octets.get())));
}

// Copies the bytes in the machine's own order. An attribute of another size, such as an empty one,
// gives CK_UNAVAILABLE_INFORMATION, which `tokenKeyValue` treats as an unhandled type.
CK_ULONG ulongValue(const std::string &bytes)
{
    CK_ULONG value = CK_UNAVAILABLE_INFORMATION;
    if (bytes.size() == sizeof value) {
        bytes.copy(reinterpret_cast<char *>(&value), sizeof value);
    }
    return value;
}

} // namespace

std::string certificateKeyValue(const ::X509 *certificate)
{
    X509_PUBKEY *key = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    ASN1_OBJECT *algorithm = nullptr;
    const unsigned char *bits = nullptr;
    int length = 0;
    if (key == nullptr || X509_PUBKEY_get0_param(&algorithm, &bits, &length, nullptr, key) != 1
        || bits == nullptr || length <= 0) {
        return {};
    }
    const int nid = OBJ_obj2nid(algorithm);
    if (isGost(nid)) {
        // The certificate holds this key inside an OCTET STRING and the token value is compared
        // bare, so the header goes: 04 40 and 64 bytes become the 64 bytes.
        return octetContent(bits, length);
    }
    if (nid == NID_rsaEncryption) {
        std::unique_ptr<RSA, void (*)(RSA *)> rsa(d2i_RSAPublicKey(nullptr, &bits, length),
                                                  &RSA_free);
        const BIGNUM *modulus = nullptr;
        if (rsa) {
            RSA_get0_key(rsa.get(), &modulus, nullptr, nullptr);
        }
        if (modulus == nullptr) {
            return {};
        }
        // The number is written without leading zeros: a 2048-bit modulus takes 257 bytes in DER,
        // with its zero sign byte, but 256 here.
        std::string value(static_cast<std::size_t>(BN_num_bytes(modulus)), '\0');
        BN_bn2bin(modulus, reinterpret_cast<unsigned char *>(&value[0]));
        return value;
    }
    if (nid == NID_X9_62_id_ecPublicKey) {
        // The certificate carries the point without a wrapper; on the token side `tokenKeyValue`
        // removes the OCTET STRING around it.
        return std::string(reinterpret_cast<const char *>(bits), static_cast<std::size_t>(length));
    }
    return {};
}

std::string tokenKeyValue(const TokenSession &session, CK_OBJECT_HANDLE publicKey)
{
    const CK_ULONG type = ulongValue(session.attribute(publicKey, CKA_KEY_TYPE));
    switch (type) {
    case CKK_GOSTR3410:
    case 0xD4321003: // GOST R 34.10-2012, 512 bits
        return session.attribute(publicKey, CKA_VALUE);
    case CKK_RSA: {
        std::string modulus = session.attribute(publicKey, CKA_MODULUS);
        // A modulus is compared without leading zero bytes, as the certificate writes it.
        const auto first = modulus.find_first_not_of('\0');
        // For example, 00 C1 05 becomes C1 05; a modulus of zeros alone, or an empty one, gives an
        // empty value.
        return first == std::string::npos ? std::string() : modulus.substr(first);
    }
    case CKK_EC: {
        const std::string point = session.attribute(publicKey, CKA_EC_POINT);
        return octetContent(reinterpret_cast<const unsigned char *>(point.data()),
                            static_cast<long>(point.size()));
    }
    default:
        return {};
    }
}

// Returns the first matching key, or 0 when there is none. `anyPublicKey` is set before the
// certificate is read, so the caller can tell a token without public keys from one whose keys do
// not match.
CK_OBJECT_HANDLE
findPublicKey(const TokenSession &session, const ::X509 *certificate, bool &anyPublicKey)
{
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE byClass{CKA_CLASS, const_cast<CK_ULONG *>(&publicClass), sizeof publicClass};
    const auto keys = session.find({byClass});
    anyPublicKey = !keys.empty();
    const std::string wanted = certificateKeyValue(certificate);
    // Without this exit an unreadable certificate key would equal the empty value of a token key
    // of an unhandled type.
    if (wanted.empty()) {
        return 0;
    }
    for (const CK_OBJECT_HANDLE key : keys) {
        if (tokenKeyValue(session, key) == wanted) {
            return key;
        }
    }
    return 0;
}

} // namespace orvalen::plugin::cryptoki
