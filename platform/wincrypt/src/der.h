#pragma once

#include "wincrypt/wincrypt_types.h"

#include <cstddef>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// One DER element header: tag, header size and content length.
struct DerElement
{
    unsigned char tag = 0;
    std::size_t header = 0;
    std::size_t length = 0;

    std::size_t size() const { return header + length; }
};

/// Reads the element header at `data`; false when the bytes are not a complete element.
bool readDerElement(const BYTE *data, std::size_t available, DerElement &element);

/// A DER element of the tag around the content.
std::string derElement(unsigned char tag, const std::string &content);

/// The header of a DER element of the tag with a content of that length.
std::string derHeader(unsigned char tag, std::size_t length);

/// The content of the DER element at the start of `der`; CRYPT_E_ASN1_CORRUPT when it is
/// not a complete element.
std::string derContent(const std::string &der);

/// The DER of an OID text; NTE_BAD_DATA... (the code given) when the text is not an OID.
std::string derObjectIdentifier(const std::string &oid, DWORD code);

/// The parts of a DER SubjectPublicKeyInfo, as CERT_PUBLIC_KEY_INFO holds them.
struct PublicKeyParts
{
    std::string algorithm;  ///< OID text
    std::string parameters; ///< DER of the algorithm parameters, empty when absent
    std::string key;        ///< content of the bit string without its unused-bits octet
    DWORD unusedBits = 0;
};

PublicKeyParts splitPublicKeyInfo(const std::string &der);

std::string joinPublicKeyInfo(const CERT_PUBLIC_KEY_INFO &info);

/// Bytes that a CERT_PUBLIC_KEY_INFO with its data needs.
std::size_t publicKeyInfoSize(const PublicKeyParts &parts);

/// Writes the structure at `out` followed by the data its pointers refer to.
void writePublicKeyInfo(BYTE *out, const PublicKeyParts &parts);

} // namespace orvalen::plugin::wincrypt::standin
