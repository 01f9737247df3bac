#pragma once

#include "wincrypt/wincrypt.h"

#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// The structure type of a CryptEncodeObject call: a small number, or an OID text mapped
/// onto the number of the same structure; 0 for a type the stand-in does not know.
std::uintptr_t structureType(LPCSTR type);

/// The DER of a structure; ERROR_FILE_NOT_FOUND for an unknown type, the CRYPT_E_INVALID_*
/// codes for strings their type does not allow.
std::string encodeObject(LPCSTR type, const void *structure);

/// The DER of a name value (also an RDN attribute's value).
std::string encodeNameValue(DWORD valueType, const CERT_RDN_VALUE_BLOB &value);

/// The DER of an OID text; E_INVALIDARG for a text that is not one.
std::string encodeOid(LPCSTR oid);

} // namespace orvalen::plugin::wincrypt::standin
