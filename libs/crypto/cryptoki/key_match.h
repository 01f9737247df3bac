#pragma once

#include "crypto/cryptoki/pkcs11.h"

#include <openssl/x509.h>

#include <string>

namespace orvalen::plugin::cryptoki {

class TokenSession;

/// The public-key value a token keeps for the key of a certificate: the point of a GOST key
/// (the OCTET STRING's content), the modulus of an RSA key, the point of an EC key; empty for
/// any other key or an unreadable one.
std::string certificateKeyValue(const ::X509 *certificate);

/// The same value of a public-key object on the token: `CKA_VALUE` (GOST), `CKA_MODULUS`
/// (RSA) or the point inside `CKA_EC_POINT` (EC); empty for other types.
std::string tokenKeyValue(const TokenSession &session, CK_OBJECT_HANDLE publicKey);

/// The first public key, in the token's order, whose value equals the certificate's exactly;
/// 0 when none does (an empty value never matches). `anyPublicKey` tells whether the token
/// showed public keys at all.
CK_OBJECT_HANDLE
findPublicKey(const TokenSession &session, const ::X509 *certificate, bool &anyPublicKey);

} // namespace orvalen::plugin::cryptoki
