#pragma once

#include "crypto/crypto_core/signed_attribute.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <istream>
#include <memory>
#include <sstream>
#include <vector>

namespace orvalen::plugin::ssl {

/// The kind of CMS signature: attached (0) or detached (any other value).
enum Signature { Attached = 0, Detached = 1 };

/// Signs the stream into a CMS ContentInfo (DER) with the key and its certificate, adding
/// the request's signed attributes and a signing time of now when they have none. The input
/// is read in pieces, so the memory used for a detached signature does not grow with it.
/// Throws SslException 50045, 50046, 50019, 50044; CryptoException 30048 for a time that is
/// no real time, 30049 for an attribute the signature writes itself, 30051 for a repeat;
/// std::invalid_argument/std::out_of_range or the hex decoder's error for a bad value.
std::unique_ptr<std::stringstream> sign(std::istream &data,
                                        ::EVP_PKEY *key,
                                        ::X509 *certificate,
                                        Signature signature,
                                        const std::vector<crypto::SignedAttribute> &attributes);

/// The ASN.1 value of a signed attribute (owned by the caller).
::ASN1_TYPE *toAsnType(const crypto::SignedAttribute &attribute);

} // namespace orvalen::plugin::ssl
