#pragma once

// Hand-made DER (ITU-T X.690) elements for the encoders that CryptoAPI does not serve. Each
// function answers one whole element: identifier, definite length, content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt {

/// SEQUENCE of the elements, in order.
std::string derSequence(const std::vector<std::string> &parts);

/// INTEGER in its shortest two's-complement form.
std::string derInteger(std::int32_t value);

/// BMPString of one-byte characters: every byte becomes the character 0x00 byte. Meant for
/// ASCII text; no character-set conversion is made.
std::string derBmpString(const char *bytes, std::size_t count);

/// OBJECT IDENTIFIER of a dotted OID text with at least two arcs. A piece that holds no
/// number throws std::invalid_argument, one beyond 32 bits std::out_of_range.
std::string derOid(const std::string &oid);

/// BIT STRING with no unused bits.
std::string derBitString(const std::string &bytes);

} // namespace orvalen::plugin::wincrypt
