/*
 * Decodes DER into a C structure that can be copied to a buffer of the caller's choice. decode
 * picks a case by the number from structureType, checks the tag, reserves the fixed structure at
 * offset 0 and appends the variable data behind it. While the image grows, its parts are addressed
 * by offset, because the byte string may move; pointers_ remembers which fields hold such offsets.
 * write comes last: it copies the bytes and rewrites those fields as real addresses, so a caller
 * needs size() bytes at the target.
 */
#include "object_decoder.h"

#include "api_error.h"
#include "der.h"
#include "object_encoder.h"

#include <cstddef>
#include <cstring>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// Every block in the image starts at a multiple of this, so structures with pointer fields can
// follow data of odd length.
constexpr std::size_t alignment = alignof(void *);

/// The element at `data`: a complete one, else the decoder's errors.
DerElement element(const BYTE *data, std::size_t size)
{
    // Tested before anything is read, so a null pointer with size 0 ends here as end of data.
    if (size == 0) {
        fail(CRYPT_E_ASN1_EOD);
    }
    DerElement result;
    if (!readDerElement(data, size, result)) {
        // A tag and a length take at least two bytes, so a shorter input counts as cut off and a
        // longer one as corrupt.
        fail(size < 2 ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_CORRUPT);
    }
    return result;
}

// The element is parsed before its tag is compared, so damaged input reports its own error rather
// than a bad tag.
DerElement expect(const BYTE *data, std::size_t size, unsigned char tag)
{
    const DerElement result = element(data, size);
    if (result.tag != tag) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    return result;
}

std::string content(const BYTE *data, const DerElement &e)
{
    return std::string(reinterpret_cast<const char *>(data) + e.header, e.length);
}

/// Text of a string type as code points.
std::u32string decodeText(unsigned char tag, const std::string &raw)
{
    std::u32string result;
    if (tag == 0x1E) {
        if (raw.size() % 2 != 0) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        for (std::size_t i = 0; i < raw.size(); i += 2) {
            char32_t unit =
                (static_cast<unsigned char>(raw[i]) << 8) | static_cast<unsigned char>(raw[i + 1]);
            // A high surrogate followed by a low one becomes a single code point: D8 3D DE 00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on i keeps the second unit
            // inside the text, and a surrogate without its partner is kept as it is.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < raw.size()) {
                const char32_t low = (static_cast<unsigned char>(raw[i + 2]) << 8)
                                     | static_cast<unsigned char>(raw[i + 3]);
                if (low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            result.push_back(unit);
        }
        return result;
    }
    if (tag == 0x1C) {
        if (raw.size() % 4 != 0) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        for (std::size_t i = 0; i < raw.size(); i += 4) {
            char32_t c = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                c = (c << 8) | static_cast<unsigned char>(raw[i + b]);
            }
            result.push_back(c);
        }
        return result;
    }
    // UTF-8.
    for (std::size_t i = 0; i < raw.size();) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        // Number of continuation bytes that follow the lead byte. 4 marks a byte that cannot start
        // a character: 0x80 to 0xBF, or 0xF8 and above.
        const std::size_t extra = lead < 0x80    ? 0
                                  : lead >= 0xF8 ? 4
                                  : lead >= 0xF0 ? 3
                                  : lead >= 0xE0 ? 2
                                  : lead >= 0xC0 ? 1
                                                 : 4;
        if (extra == 4 || i + extra >= raw.size()) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        // The mask keeps the payload bits of the lead byte, 5, 4 or 3 of them for 1, 2 or 3
        // further bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(raw[i + k]);
            if ((next & 0xC0) != 0x80) {
                fail(CRYPT_E_ASN1_CORRUPT);
            }
            c = (c << 6) | (next & 0x3F);
        }
        result.push_back(c);
        i += extra + 1;
    }
    return result;
}

// The reverse of the tags chosen in encodeNameValue. A tag without a string type maps to an
// encoded blob, for which nameValue keeps the whole element.
DWORD valueTypeOf(unsigned char tag)
{
    switch (tag) {
    case 0x04:
        return CERT_RDN_OCTET_STRING;
    case 0x12:
        return CERT_RDN_NUMERIC_STRING;
    case 0x13:
        return CERT_RDN_PRINTABLE_STRING;
    case 0x14:
        return CERT_RDN_TELETEX_STRING;
    case 0x15:
        return CERT_RDN_VIDEOTEX_STRING;
    case 0x16:
        return CERT_RDN_IA5_STRING;
    case 0x19:
        return CERT_RDN_GRAPHIC_STRING;
    case 0x1A:
        return CERT_RDN_VISIBLE_STRING;
    case 0x1B:
        return CERT_RDN_GENERAL_STRING;
    case 0x1C:
        return CERT_RDN_UNIVERSAL_STRING;
    case 0x1E:
        return CERT_RDN_BMP_STRING;
    case 0x0C:
        return CERT_RDN_UTF8_STRING;
    default:
        return CERT_RDN_ENCODED_BLOB;
    }
}

} // namespace

std::size_t DecodedImage::reserve(std::size_t size)
{
    // Rounds the end up to the alignment: with 8-byte pointers, 13 bytes in use give offset 16.
    // The gap and the new room are zero-filled, so a field that is not set later reads as zero or
    // null.
    const std::size_t offset = (bytes_.size() + alignment - 1) / alignment * alignment;
    bytes_.resize(offset + size, '\0');
    return offset;
}

std::size_t DecodedImage::append(const std::string &data, std::size_t zeros)
{
    const std::size_t offset = reserve(data.size() + zeros);
    std::memcpy(&bytes_[offset], data.data(), data.size());
    return offset;
}

// Overwrites bytes that must already be reserved; copying them avoids typed access into the
// string's storage.
template <class T>
void DecodedImage::put(std::size_t offset, const T &value)
{
    std::memcpy(&bytes_[offset], &value, sizeof value);
}

void DecodedImage::pointer(std::size_t field, std::size_t target)
{
    put(field, static_cast<std::uintptr_t>(target));
    // Fields recorded here are relocated by write. A pointer left null is not recorded, so it
    // stays null instead of becoming the start of the buffer.
    pointers_.push_back(field);
}

void DecodedImage::blob(std::size_t field, const std::string &data, std::size_t zeros)
{
    // The count leaves out the terminating zeros. Empty data with zeros still gets a pointer, to
    // the terminator alone; without them pbData stays null.
    put(field + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(data.size()));
    if (!data.empty() || zeros != 0) {
        pointer(field + offsetof(CRYPTOAPI_BLOB, pbData), append(data, zeros));
    }
}

// The CERT_NAME_VALUE at `field` must be reserved beforehand, since the value's data is appended
// behind it.
void DecodedImage::nameValue(std::size_t field, const BYTE *data, std::size_t size)
{
    const DerElement e = element(data, size);
    const DWORD type = valueTypeOf(e.tag);
    put(field + offsetof(CERT_NAME_VALUE, dwValueType), type);
    const std::size_t value = field + offsetof(CERT_NAME_VALUE, Value);
    const std::string raw = content(data, e);
    switch (type) {
    case CERT_RDN_ENCODED_BLOB:
        // Header and content together, so the caller can parse the unknown type itself.
        blob(value, std::string(reinterpret_cast<const char *>(data), e.size()));
        return;
    case CERT_RDN_OCTET_STRING:
        blob(value, raw);
        return;
    case CERT_RDN_UNIVERSAL_STRING:
    case CERT_RDN_BMP_STRING:
    case CERT_RDN_UTF8_STRING: {
        const std::u32string text = decodeText(e.tag, raw);
        // One wchar_t per code point; cbData then counts bytes, not characters, and one zero
        // wchar_t follows.
        std::wstring wide(text.begin(), text.end());
        blob(
            value,
            std::string(reinterpret_cast<const char *>(wide.data()), wide.size() * sizeof(wchar_t)),
            sizeof(wchar_t));
        return;
    }
    default:
        // The remaining string types stay one byte per character, with a single zero byte after
        // them.
        blob(value, raw, 1);
        return;
    }
}

DecodedImage DecodedImage::decode(LPCSTR type, const BYTE *data, std::size_t size)
{
    if (data == nullptr && size != 0) {
        fail(E_INVALIDARG);
    }
    DecodedImage image;
    switch (structureType(type)) {
    case 6:
        image.reserve(sizeof(CERT_NAME_VALUE));
        image.nameValue(0, data, size);
        break;
    case 14: {
        const DerElement e = expect(data, size, 0x03);
        const std::string raw = content(data, e);
        // The first content byte counts the unused bits of the last byte, so it is 0 to 7, and it
        // must be 0 when no bytes follow.
        if (raw.empty() || static_cast<unsigned char>(raw[0]) > 7
            || (raw.size() == 1 && raw[0] != 0)) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        image.reserve(sizeof(CRYPT_BIT_BLOB));
        image.put(offsetof(CRYPT_BIT_BLOB, cUnusedBits), static_cast<DWORD>(raw[0]));
        // Writing at offset 0 relies on CRYPT_BIT_BLOB starting with the same cbData and pbData
        // fields as CRYPTOAPI_BLOB.
        image.blob(0, raw.substr(1));
        break;
    }
    case 25:
    case 0x10001: {
        const DerElement e = expect(data, size, 0x04);
        image.reserve(sizeof(CRYPT_DATA_BLOB));
        image.blob(0, content(data, e));
        break;
    }
    case 27: {
        const DerElement e = expect(data, size, 0x02);
        const std::string raw = content(data, e);
        if (raw.empty() || raw.size() > 4) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        // Starting from a signed byte extends the sign: FF 7F gives -1, then 0xFFFFFF7F, which is
        // -129. The shift is done unsigned so that no negative value is shifted.
        std::int32_t value = static_cast<signed char>(raw[0]);
        for (std::size_t i = 1; i < raw.size(); ++i) {
            value = static_cast<std::int32_t>((static_cast<std::uint32_t>(value) << 8)
                                              | static_cast<unsigned char>(raw[i]));
        }
        image.reserve(sizeof(std::int32_t));
        image.put(0, value);
        break;
    }
    case 34: {
        const DerElement e = expect(data, size, 0x30);
        std::vector<std::string> items;
        // Each step advances by a whole element, and an element is bounded by what is left of the
        // sequence. The items keep their headers.
        for (std::size_t at = e.header; at < e.size();) {
            const DerElement item = element(data + at, e.size() - at);
            items.emplace_back(reinterpret_cast<const char *>(data) + at, item.size());
            at += item.size();
        }
        image.reserve(sizeof(CRYPT_SEQUENCE_OF_ANY));
        image.put(offsetof(CRYPT_SEQUENCE_OF_ANY, cValue), static_cast<DWORD>(items.size()));
        if (!items.empty()) {
            // The whole blob array is reserved before any item data, so that its entries are
            // adjacent as rgValue requires. With 8-byte pointers the structure takes 16 bytes, two
            // blobs lie at 16 and 32, and the data starts at 48.
            const std::size_t array = image.reserve(items.size() * sizeof(CRYPT_DER_BLOB));
            image.pointer(offsetof(CRYPT_SEQUENCE_OF_ANY, rgValue), array);
            for (std::size_t i = 0; i < items.size(); ++i) {
                image.blob(array + i * sizeof(CRYPT_DER_BLOB), items[i]);
            }
        }
        break;
    }
    default:
        fail(ERROR_FILE_NOT_FOUND);
    }
    return image;
}

void DecodedImage::write(BYTE *out) const
{
    std::memcpy(out, bytes_.data(), bytes_.size());
    // Offsets count from the start of the image, so adding `out` gives the final address. The
    // image itself is unchanged and can be written again elsewhere.
    for (const std::size_t field : pointers_) {
        std::uintptr_t offset = 0;
        std::memcpy(&offset, out + field, sizeof offset);
        BYTE *address = out + offset;
        std::memcpy(out + field, &address, sizeof address);
    }
}

} // namespace orvalen::plugin::wincrypt::standin
