#pragma once

#include <string>

namespace orvalen::plugin::crypto {

/// One checked signed CMS attribute: its OID, the ASN.1 universal tag of its value (2, 4, 12,
/// 23 or 24) and the value text as the request gave it (hexadecimal for an octet string).
struct SignedAttribute
{
    std::string oid;
    int type = 0;
    std::string value;
};

} // namespace orvalen::plugin::crypto
