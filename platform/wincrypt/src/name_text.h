#pragma once

#include "wincrypt/wincrypt_types.h"

#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// One attribute of a distinguished name.
struct NameAttribute
{
    std::string oid;
    std::wstring value;
    bool text = true;    ///< false: value is "#" and the hex of the DER
    std::size_t rdn = 0; ///< index of its relative distinguished name
};

/// The attributes of a DER name in encoded order; CRYPT_E_ASN1_CORRUPT for bad bytes.
std::vector<NameAttribute> nameAttributes(const BYTE *der, std::size_t size);

/// The name as CertNameToStr writes it for the string type and flags.
std::wstring nameToString(const std::vector<NameAttribute> &attributes, DWORD strType);

} // namespace orvalen::plugin::wincrypt::standin
