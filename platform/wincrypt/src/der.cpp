/*
 * Reads and writes DER elements held as byte strings, and converts public key information between
 * DER and CERT_PUBLIC_KEY_INFO. Reading goes through readDerElement, which checks a length against
 * the bytes available before its callers step into the content; writing wraps finished content in
 * a header, from the inside out. Parts split from a key are measured by publicKeyInfoSize and then
 * laid out by writePublicKeyInfo in a buffer of at least that size.
 */
#include "der.h"

#include "api_error.h"
#include "openssl_engine.h"

#include <openssl/objects.h>

#include <cstring>

namespace orvalen::plugin::wincrypt::standin {

namespace {

constexpr std::size_t alignment = alignof(CERT_PUBLIC_KEY_INFO);

// Rounds up to a multiple of the alignment: with 8, 20 becomes 24 and 24 stays.
std::size_t aligned(std::size_t size)
{
    return (size + alignment - 1) / alignment * alignment;
}

} // namespace

// A first length octet below 0x80 is the length itself; otherwise its low seven bits count the
// big-endian length octets that follow. 30 82 01 0A gives header 4 and length 266. On false,
// element may be partly filled.
bool readDerElement(const BYTE *data, std::size_t available, DerElement &element)
{
    if (available < 2) {
        return false;
    }
    element.tag = data[0];
    const BYTE first = data[1];
    if (first < 0x80) {
        element.header = 2;
        element.length = first;
    } else {
        const std::size_t count = first & 0x7F;
        // A count of zero is the indefinite form, which DER forbids; at most four octets keep the
        // length within 32 bits.
        if (count == 0 || count > 4 || available < 2 + count) {
            return false;
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | data[2 + i];
        }
        element.header = 2 + count;
        element.length = length;
    }
    // The header is known to fit by now, so the subtraction cannot wrap, whereas header plus
    // length could with a 32-bit size_t.
    return element.length <= available - element.header;
}

std::string derElement(unsigned char tag, const std::string &content)
{
    return derHeader(tag, content.size()) + content;
}

std::string derHeader(unsigned char tag, std::size_t length)
{
    std::string result(1, static_cast<char>(tag));
    if (length < 0x80) {
        result.push_back(static_cast<char>(length));
    } else {
        std::string bytes;
        // Taking the lowest byte first and prepending gives big-endian order without leading
        // zeros: 300 becomes 01 2C, preceded by 0x82.
        for (std::size_t rest = length; rest != 0; rest >>= 8) {
            bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
        }
        result.push_back(static_cast<char>(0x80 | bytes.size()));
        result += bytes;
    }
    return result;
}

std::string derObjectIdentifier(const std::string &oid, DWORD code)
{
    OpensslPtr<ASN1_OBJECT> object(OBJ_txt2obj(oid.c_str(), 1));
    if (!object) {
        fail(code);
    }
    unsigned char *der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, hence the OPENSSL_free once the
    // bytes are copied.
    const int length = i2d_ASN1_OBJECT(object.get(), &der);
    if (length <= 0) {
        fail(code);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

PublicKeyParts splitPublicKeyInfo(const std::string &der)
{
    const auto *data = reinterpret_cast<const BYTE *>(der.data());
    DerElement outer, algorithm, oid, bits;
    if (!readDerElement(data, der.size(), outer) || outer.tag != 0x30) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    const BYTE *p = data + outer.header;
    const std::size_t available = outer.length;
    if (!readDerElement(p, available, algorithm) || algorithm.tag != 0x30) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    const BYTE *a = p + algorithm.header;
    // Bounded by the algorithm's own length, so the OID cannot run into the bit string behind it.
    if (!readDerElement(a, algorithm.length, oid) || oid.tag != 0x06) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    const BYTE *b = p + algorithm.size();
    if (!readDerElement(b, available - algorithm.size(), bits) || bits.tag != 0x03
        || bits.length < 1) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    PublicKeyParts parts;
    const unsigned char *oidBytes = a;
    OpensslPtr<ASN1_OBJECT> object(
        d2i_ASN1_OBJECT(nullptr, &oidBytes, static_cast<long>(oid.size())));
    if (!object) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    parts.algorithm = objectText(object.get());
    parts.parameters.assign(reinterpret_cast<const char *>(a + oid.size()),
                            algorithm.length - oid.size());
    // The first content octet is the unused-bits count; the length check above guarantees that it
    // is there.
    parts.unusedBits = b[bits.header];
    parts.key.assign(reinterpret_cast<const char *>(b + bits.header + 1), bits.length - 1);
    return parts;
}

std::string joinPublicKeyInfo(const CERT_PUBLIC_KEY_INFO &info)
{
    if (info.Algorithm.pszObjId == nullptr
        || (info.Algorithm.Parameters.cbData != 0 && info.Algorithm.Parameters.pbData == nullptr)
        || (info.PublicKey.cbData != 0 && info.PublicKey.pbData == nullptr)) {
        fail(ERROR_INVALID_PARAMETER);
    }
    std::string algorithm = derObjectIdentifier(info.Algorithm.pszObjId, NTE_BAD_ALGID);
    algorithm.append(reinterpret_cast<const char *>(info.Algorithm.Parameters.pbData),
                     info.Algorithm.Parameters.cbData);
    std::string bits(1, static_cast<char>(info.PublicKey.cUnusedBits));
    bits.append(reinterpret_cast<const char *>(info.PublicKey.pbData), info.PublicKey.cbData);
    return derElement(0x30, derElement(0x30, algorithm) + derElement(0x03, bits));
}

// Must count the same pieces that writePublicKeyInfo lays down, including the OID's terminating
// zero.
std::size_t publicKeyInfoSize(const PublicKeyParts &parts)
{
    return aligned(sizeof(CERT_PUBLIC_KEY_INFO)) + parts.algorithm.size() + 1
           + parts.parameters.size() + parts.key.size();
}

void writePublicKeyInfo(BYTE *out, const PublicKeyParts &parts)
{
    CERT_PUBLIC_KEY_INFO info{};
    BYTE *cursor = out + aligned(sizeof info);
    info.Algorithm.pszObjId = reinterpret_cast<LPSTR>(cursor);
    std::memcpy(cursor, parts.algorithm.c_str(), parts.algorithm.size() + 1);
    cursor += parts.algorithm.size() + 1;
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(parts.parameters.size());
    info.Algorithm.Parameters.pbData = parts.parameters.empty() ? nullptr : cursor;
    std::memcpy(cursor, parts.parameters.data(), parts.parameters.size());
    cursor += parts.parameters.size();
    info.PublicKey.cbData = static_cast<DWORD>(parts.key.size());
    info.PublicKey.pbData = parts.key.empty() ? nullptr : cursor;
    info.PublicKey.cUnusedBits = parts.unusedBits;
    std::memcpy(cursor, parts.key.data(), parts.key.size());
    // Filled in a local and copied as bytes, so this write does not need out to be aligned. The
    // pointers refer into out itself: a byte copy of the buffer elsewhere would still point back
    // here.
    std::memcpy(out, &info, sizeof info);
}

} // namespace orvalen::plugin::wincrypt::standin

namespace orvalen::plugin::wincrypt::standin {

std::string derContent(const std::string &der)
{
    DerElement element;
    if (!readDerElement(reinterpret_cast<const BYTE *>(der.data()), der.size(), element)) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    return der.substr(element.header, element.length);
}

} // namespace orvalen::plugin::wincrypt::standin
