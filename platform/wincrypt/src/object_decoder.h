#pragma once

#include "wincrypt/wincrypt.h"

#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// A decoded structure as it is laid out in the caller's buffer: the structure first, then
/// its data; pointer fields hold offsets until the image is written at its final address.
class DecodedImage final
{
public:
    /// Decodes DER of the structure type; ERROR_FILE_NOT_FOUND for a type without decoder,
    /// CRYPT_E_ASN1_EOD, CRYPT_E_ASN1_BADTAG or CRYPT_E_ASN1_CORRUPT for bad bytes.
    static DecodedImage decode(LPCSTR type, const BYTE *data, std::size_t size);

    std::size_t size() const { return bytes_.size(); }

    /// Copies the image to `out` and turns the offsets into pointers into `out`.
    void write(BYTE *out) const;

private:
    /// Room for `size` bytes aligned for pointers; answers its offset.
    std::size_t reserve(std::size_t size);

    /// Appends bytes (and `zeros` terminating zero bytes); answers their offset.
    std::size_t append(const std::string &data, std::size_t zeros = 0);

    template <class T>
    void put(std::size_t offset, const T &value);

    /// Makes the pointer field at `field` point to `target`.
    void pointer(std::size_t field, std::size_t target);

    /// A blob field (cbData, pbData) at `field` for the bytes.
    void blob(std::size_t field, const std::string &data, std::size_t zeros = 0);

    void nameValue(std::size_t field, const BYTE *data, std::size_t size);

    std::string bytes_;
    std::vector<std::size_t> pointers_;
};

} // namespace orvalen::plugin::wincrypt::standin
