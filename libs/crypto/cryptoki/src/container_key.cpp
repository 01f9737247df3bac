/*
 * Checks whether a container on a token holds the public key of a given certificate. The key value
 * from the parsed certificate is compared with those of the public key objects whose CKA_ID equals
 * the container name, and one match is enough.
 */
#include "crypto/cryptoki/container_key.h"

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/key_match.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/ssl/certificate.h"
#include "session/itoken.h"

namespace orvalen::plugin::cryptoki {

bool containerHoldsKey(const Device &device,
                       const std::string &container,
                       crypto::ICertificate &certificate)
{
    auto *token = const_cast<module::IToken *>(device.token);
    const auto library = token ? token->cryptoki() : nullptr;
    if (!library || container.empty()) {
        return false;
    }
    const ssl::Certificate parsed(certificate.encoded());
    const std::string wanted = certificateKeyValue(parsed.x509());
    // Without a key value there is nothing to compare, so no session is opened.
    if (wanted.empty()) {
        return false;
    }
    static const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const TokenSession session(library, device.slot);
    // Several keys may carry the same CKA_ID, so a mismatch moves on to the next.
    for (const CK_OBJECT_HANDLE key :
         session.find({classAttribute(publicClass), bytesAttribute(CKA_ID, container)})) {
        if (tokenKeyValue(session, key) == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace orvalen::plugin::cryptoki
