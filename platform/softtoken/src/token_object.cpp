#include "token_object.h"

#include <cstdint>

namespace orvalen::plugin::softtoken {

namespace {

constexpr char magic[] = "SOFTTOKEN-OBJECT 1\n";
constexpr std::size_t magicSize = sizeof magic - 1;
constexpr char attributeEntry = 'A';
constexpr char publicKeyEntry = 'P';
constexpr char sealedKeyEntry = 'K';
constexpr std::size_t maximumValue = 1 << 20;

void putInteger(std::string &out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

bool getInteger(const std::string &in, std::size_t &position, int bytes, std::uint64_t &value)
{
    if (in.size() - position < static_cast<std::size_t>(bytes)) {
        return false;
    }
    value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[position + i]))
                 << (8 * i);
    }
    position += static_cast<std::size_t>(bytes);
    return true;
}

void putEntry(std::string &out, char kind, std::uint64_t type, const std::string &value)
{
    out.push_back(kind);
    putInteger(out, type, 8);
    putInteger(out, value.size(), 4);
    out += value;
}

} // namespace

CK_ULONG TokenObject::number(CK_ATTRIBUTE_TYPE type) const
{
    const auto found = attributes.find(type);
    if (found == attributes.end() || found->second.size() != sizeof(CK_ULONG)) {
        return CK_UNAVAILABLE_INFORMATION;
    }
    CK_ULONG value = 0;
    found->second.copy(reinterpret_cast<char *>(&value), sizeof value);
    return value;
}

bool TokenObject::flag(CK_ATTRIBUTE_TYPE type, bool otherwise) const
{
    const auto found = attributes.find(type);
    if (found == attributes.end() || found->second.size() != sizeof(CK_BBOOL)) {
        return otherwise;
    }
    return found->second[0] != 0;
}

void TokenObject::setNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    attributes[type] = std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

void TokenObject::setFlag(CK_ATTRIBUTE_TYPE type, bool value)
{
    attributes[type] = std::string(1, value ? CK_TRUE : CK_FALSE);
}

std::string TokenObject::serialize() const
{
    std::string out(magic, magicSize);
    for (const auto &[type, value] : attributes) {
        putEntry(out, attributeEntry, type, value);
    }
    if (!publicKey.empty()) {
        putEntry(out, publicKeyEntry, 0, publicKey);
    }
    if (!sealedKey.empty()) {
        putEntry(out, sealedKeyEntry, 0, sealedKey);
    }
    return out;
}

bool TokenObject::parse(const std::string &bytes, TokenObject &object)
{
    if (bytes.compare(0, magicSize, magic) != 0) {
        return false;
    }
    object.attributes.clear();
    object.publicKey.clear();
    object.sealedKey.clear();
    std::size_t position = magicSize;
    while (position < bytes.size()) {
        const char kind = bytes[position++];
        std::uint64_t type = 0;
        std::uint64_t length = 0;
        if (!getInteger(bytes, position, 8, type) || !getInteger(bytes, position, 4, length)
            || length > maximumValue || bytes.size() - position < length) {
            return false;
        }
        std::string value = bytes.substr(position, length);
        position += length;
        switch (kind) {
        case attributeEntry:
            object.attributes[static_cast<CK_ATTRIBUTE_TYPE>(type)] = std::move(value);
            break;
        case publicKeyEntry:
            object.publicKey = std::move(value);
            break;
        case sealedKeyEntry:
            object.sealedKey = std::move(value);
            break;
        default:
            return false;
        }
    }
    return object.has(CKA_CLASS) && object.number(CKA_CLASS) != CK_UNAVAILABLE_INFORMATION;
}

} // namespace orvalen::plugin::softtoken
