#pragma once

#include "crypto/crypto_core/forward.h"
#include "crypto/cryptoki/certificate_identity.h"
#include "crypto/cryptoki/pkcs11.h"

#include <string>
#include <vector>

namespace orvalen::plugin::cryptoki {

class TokenSession;
struct Device;

/// An attribute an object may lack: a missing or sensitive one reads as empty; other failures
/// of the first pass raise when fatal, of the second pass always.
std::string
optionalAttribute(const TokenSession &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

/// The certificate objects that hold this certificate: found by serial number, kept when
/// their value (or, without a readable value, their issuer) names the same issuer.
std::vector<CK_OBJECT_HANDLE> certificateObjects(const TokenSession &session,
                                                 const CertificateObjectValues &wanted);

/// Whether the device's token holds a certificate object of this certificate, whatever its
/// key (the token's `findCertificate` does not offer certificates of RSA keys). False when
/// the token has no library now; fatal token results raise `CryptokiException`. No login.
bool holdsCertificate(const Device &device, const crypto::ICertificate &certificate);

} // namespace orvalen::plugin::cryptoki
