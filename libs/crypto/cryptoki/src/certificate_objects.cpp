/*
 * Finds a certificate on a token in two steps: the token searches by class and serial number, then
 * the issuer is compared here, since different issuers may use the same serial. holdsCertificate()
 * opens a session on the device's slot for this and asks only whether anything was found.
 */
#include "certificate_objects.h"

#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/token_session.h"
#include "session/itoken.h"

namespace orvalen::plugin::cryptoki {

std::string
optionalAttribute(const TokenSession &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    // A null buffer asks for the size alone, so an absent or sensitive attribute is noticed before
    // its value is read.
    CK_ATTRIBUTE query{type, nullptr, 0};
    const CK_RV sized = session.library().getAttributeValue(session.handle(), object, &query, 1);
    if (sized == CKR_ATTRIBUTE_TYPE_INVALID || sized == CKR_ATTRIBUTE_SENSITIVE) {
        return {};
    }
    return session.attribute(object, type);
}

std::vector<CK_OBJECT_HANDLE> certificateObjects(const TokenSession &session,
                                                 const CertificateObjectValues &wanted)
{
    static const CK_ULONG certificateClass = CKO_CERTIFICATE;
    std::vector<CK_OBJECT_HANDLE> result;
    // The order must be that of certificateIdentity(): issuer, then serial.
    const std::string identity = wanted.issuer + wanted.serial;
    for (const CK_OBJECT_HANDLE object :
         session.find({classAttribute(certificateClass),
                       bytesAttribute(CKA_SERIAL_NUMBER, wanted.serial)})) {
        const std::string value = optionalAttribute(session, object, CKA_VALUE);
        const std::string held = certificateIdentity(value);
        // An empty identity means that the value was missing or did not parse. The serial already
        // matched in the search, so the issuer attribute decides.
        if (held.empty() ? optionalAttribute(session, object, CKA_ISSUER) == wanted.issuer
                         : held == identity) {
            result.push_back(object);
        }
    }
    return result;
}

bool holdsCertificate(const Device &device, const crypto::ICertificate &certificate)
{
    const auto library = device.token ? device.token->cryptoki() : nullptr;
    if (!library) {
        return false;
    }
    const CertificateObjectValues values = certificateObjectValues(certificate);
    const TokenSession session(library, device.slot);
    return !certificateObjects(session, values).empty();
}

} // namespace orvalen::plugin::cryptoki
