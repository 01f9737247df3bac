#pragma once

#include "softtoken/softtoken.h"

#include <map>
#include <string>

namespace orvalen::plugin::softtoken {

/// One object of a token: its attributes and, for keys, the key material that no attribute
/// shows. Token objects live in one file each; session objects only in memory.
struct TokenObject final
{
    /// The file stem of a token object (16 hexadecimal digits); empty for a session object.
    std::string name;
    /// The session that owns a session object; 0 for a token object.
    CK_SESSION_HANDLE owner = 0;
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
    /// SubjectPublicKeyInfo DER of a key's public half (keys only).
    std::string publicKey;
    /// A private key's PKCS#8 DER sealed under the token's key-encryption key.
    std::string sealedKey;

    /// A CK_ULONG attribute, or CK_UNAVAILABLE_INFORMATION when it is absent or malformed.
    CK_ULONG number(CK_ATTRIBUTE_TYPE type) const;

    /// A CK_BBOOL attribute; `otherwise` when it is absent.
    bool flag(CK_ATTRIBUTE_TYPE type, bool otherwise = false) const;

    bool has(CK_ATTRIBUTE_TYPE type) const { return attributes.count(type) != 0; }

    void setNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void setFlag(CK_ATTRIBUTE_TYPE type, bool value);

    /// The file form.
    std::string serialize() const;

    /// Reads the file form; false when the bytes are not a whole, well-formed object.
    static bool parse(const std::string &bytes, TokenObject &object);
};

} // namespace orvalen::plugin::softtoken
