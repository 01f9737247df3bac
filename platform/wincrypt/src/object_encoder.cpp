/*
 * Builds DER from the C structures of the Windows certificate API. encodeObject maps the type
 * argument to a number with structureType, views the untyped pointer as the matching structure and
 * assembles the element from the inside out, since a DER header needs the length of its content.
 * The helpers return complete elements as byte strings, which callers concatenate and wrap. Bad
 * input ends in fail with an API error code, and the code relies on that call not returning. No
 * state is kept between calls.
 */
#include "object_encoder.h"

#include "api_error.h"
#include "der.h"
#include "text.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// With cbData 0 the pointer is not looked at, so a null one is fine. Otherwise the bytes are
// copied.
std::string bytes(const CRYPTOAPI_BLOB &blob)
{
    if (blob.cbData == 0) {
        return {};
    }
    if (blob.pbData == nullptr) {
        fail(E_INVALIDARG);
    }
    return std::string(reinterpret_cast<const char *>(blob.pbData), blob.cbData);
}

// Checks for null alone. Whether the pointer really leads to a T depends on the caller passing a
// type that fits its structure.
template <class T>
const T &as(const void *structure)
{
    if (structure == nullptr) {
        fail(E_INVALIDARG);
    }
    return *static_cast<const T *>(structure);
}

// A null array is accepted when the count is 0, as the loops that follow then never touch it.
template <class T>
void checkArray(DWORD count, const T *items)
{
    if (count != 0 && items == nullptr) {
        fail(E_INVALIDARG);
    }
}

std::string setOf(std::vector<std::string> elements)
{
    // DER wants the elements of a SET OF in ascending order of their encodings. std::string
    // compares bytes as unsigned, so 0x80 sorts after 0x7F as required.
    std::sort(elements.begin(), elements.end());
    std::string content;
    for (const auto &element : elements) {
        content += element;
    }
    return derElement(0x31, content);
}

/// The code points of WCHAR text.
std::u32string codePoints(const CERT_RDN_VALUE_BLOB &value)
{
    if (value.pbData == nullptr) {
        if (value.cbData != 0) {
            fail(E_INVALIDARG);
        }
        return {};
    }
    const auto *text = reinterpret_cast<const wchar_t *>(value.pbData);
    // cbData counts bytes. 0 with a non-null pointer means zero-terminated text, which bmpText
    // makes use of; 0 with a null pointer was answered above as empty text.
    const std::size_t count =
        value.cbData == 0 ? std::wcslen(text) : value.cbData / sizeof(wchar_t);
    std::u32string result;
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        // Each wchar_t is taken as a whole code point, so surrogates are refused even in pairs.
        // This also guarantees utf8 and bmp valid input.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            fail(CRYPT_E_NOT_CHAR_STRING);
        }
        result.push_back(c);
    }
    return result;
}

// Expects code points already checked by codePoints. U+00E9 takes two bytes, C3 A9, and U+20AC
// three, E2 82 AC.
std::string utf8(const std::u32string &text)
{
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string bmp(const std::u32string &text)
{
    std::string out;
    // Appends one 16-bit unit with the high byte first, the byte order of a BMPString.
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    };
    for (const char32_t c : text) {
        // Code points above 16 bits become a surrogate pair: 0x1F600 leaves 0xF600 after the
        // subtraction, giving D83D and DE00. decodeText in the decoder joins such pairs again.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// Four bytes per code point, highest byte first.
std::string universal(const std::u32string &text)
{
    std::string out;
    for (const char32_t c : text) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((c >> shift) & 0xFF));
        }
    }
    return out;
}

/// A BMPString of zero-terminated WCHAR text.
std::string bmpText(const wchar_t *text)
{
    // codePoints would take null with length 0 as empty text, so a missing string has to be
    // refused here.
    if (text == nullptr) {
        fail(E_INVALIDARG);
    }
    // The length 0 makes codePoints look for the terminator. The const_cast is needed for the
    // field type; the text is only read.
    const CERT_RDN_VALUE_BLOB blob{0, reinterpret_cast<BYTE *>(const_cast<wchar_t *>(text))};
    return derElement(0x1E, bmp(codePoints(blob)));
}

// strchr also finds the terminating zero of its list, so this answers true for 0. narrowString
// tests for 0 before it calls this.
bool printable(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
           || std::strchr(" '()+,-./:=?", c) != nullptr;
}

/// An 8-bit string of a restricted type, checked against its alphabet.
std::string narrowString(unsigned char tag, const std::string &text, DWORD valueType)
{
    // The alphabet is tested for numeric, printable and IA5 strings. The other value types pass
    // their bytes through as given.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (valueType == CERT_RDN_NUMERIC_STRING && !((c >= '0' && c <= '9') || c == ' ')) {
            fail(CRYPT_E_INVALID_NUMERIC_STRING);
        }
        if (valueType == CERT_RDN_PRINTABLE_STRING && (c == 0 || !printable(c))) {
            fail(CRYPT_E_INVALID_PRINTABLE_STRING);
        }
        if (valueType == CERT_RDN_IA5_STRING && c >= 0x80) {
            fail(CRYPT_E_INVALID_IA5_STRING);
        }
    }
    return derElement(tag, text);
}

/// An IA5 string of a general name, from WCHAR text.
std::string ia5Wide(unsigned char tag, const wchar_t *text)
{
    if (text == nullptr) {
        fail(E_INVALIDARG);
    }
    std::string out;
    for (const wchar_t *p = text; *p != 0; ++p) {
        // The unsigned cast makes a negative wchar_t large, so it fails the same test as other
        // non-ASCII characters.
        if (static_cast<std::uint32_t>(*p) >= 0x80) {
            fail(CRYPT_E_INVALID_IA5_STRING);
        }
        out.push_back(static_cast<char>(*p));
    }
    return derElement(tag, out);
}

std::string integer(std::int32_t value)
{
    std::string content;
    for (int shift = 24; shift >= 0; shift -= 8) {
        content.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xFF));
    }
    // Drops leading bytes that merely repeat the sign, since DER wants the shortest form, but
    // keeps at least one byte. 128 starts as 00 00 00 80 and ends as 00 80, because the next byte
    // has its top bit set and would read as negative; -1 shrinks to a single FF.
    while (content.size() > 1) {
        const auto first = static_cast<unsigned char>(content[0]);
        const auto second = static_cast<unsigned char>(content[1]);
        if ((first == 0x00 && (second & 0x80) == 0) || (first == 0xFF && (second & 0x80) != 0)) {
            content.erase(0, 1);
        } else {
            break;
        }
    }
    return derElement(0x02, content);
}

/// A UTCTime for the years 1950 to 2049, else a GeneralizedTime, to the second.
std::string choiceOfTime(const FILETIME &time)
{
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // FILETIME counts 100-nanosecond steps from 1601. Dividing by 10000000 gives seconds and drops
    // the fraction, and 11644473600 is the number of seconds from 1601 to 1970. A tick count of
    // 116444736000000000 becomes 0, written as 700101000000Z.
    const long long seconds = static_cast<long long>(ticks / 10000000ull) - 11644473600ll;
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&value, &parts) == nullptr) {
        fail(E_INVALIDARG);
    }
    const int year = parts.tm_year + 1900;
    char text[32];
    // UTCTime has two year digits, which are unambiguous just within this range: 2049 is written
    // as 49, while 2050 needs the four digits of GeneralizedTime.
    if (year >= 1950 && year < 2050) {
        std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
        return derElement(0x17, text);
    }
    // GeneralizedTime has exactly four year digits, and a FILETIME can reach past 9999.
    if (year < 0 || year > 9999) {
        fail(E_INVALIDARG);
    }
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return derElement(0x18, text);
}

/// A named bit list: trailing zero bits are not encoded.
std::string bitString(const CRYPT_BIT_BLOB &blob, bool namedBits)
{
    if (blob.cbData != 0 && blob.pbData == nullptr) {
        fail(E_INVALIDARG);
    }
    if (blob.cUnusedBits > 7) {
        fail(E_INVALIDARG);
    }
    std::string data(reinterpret_cast<const char *>(blob.pbData), blob.cbData);
    // An empty bit string must state 0 unused bits, whatever the structure says.
    DWORD unused = blob.cbData == 0 ? 0 : blob.cUnusedBits;
    if (!data.empty()) {
        // Clears the unused low bits of the last byte, because DER requires padding bits to be
        // zero.
        data.back() = static_cast<char>(static_cast<unsigned char>(data.back())
                                        & static_cast<unsigned char>(0xFF << unused));
    }
    if (namedBits) {
        // Whole zero bytes go first, then the zero bits of the last byte are counted as unused. A0
        // 00 shrinks to A0 with 5 unused bits, so the element is 03 02 05 A0. With no bit set the
        // result is 03 01 00.
        while (!data.empty() && data.back() == 0) {
            data.pop_back();
        }
        unused = 0;
        if (!data.empty()) {
            const auto last = static_cast<unsigned char>(data.back());
            // Ends because the loop above left a last byte that is not zero.
            while (((last >> unused) & 1) == 0) {
                ++unused;
            }
        }
    }
    return derElement(0x03, std::string(1, static_cast<char>(unused)) + data);
}

std::string extension(const CERT_EXTENSION &item)
{
    std::string content = encodeOid(item.pszObjId);
    // The critical flag defaults to false, and DER leaves default values out, so it is written
    // just when true.
    if (item.fCritical) {
        content += std::string("\x01\x01\xFF", 3);
    }
    // The value must already be encoded; it is wrapped in an OCTET STRING as it is.
    content += derElement(0x04, bytes(item.Value));
    return derElement(0x30, content);
}

// The relative names keep the order of the array, while the attributes inside one of them are
// sorted by setOf. Reordering rgRDNAttr therefore does not change the output, but reordering rgRDN
// does.
std::string name(const CERT_NAME_INFO &info)
{
    checkArray(info.cRDN, info.rgRDN);
    std::string content;
    for (DWORD i = 0; i < info.cRDN; ++i) {
        const CERT_RDN &rdn = info.rgRDN[i];
        checkArray(rdn.cRDNAttr, rdn.rgRDNAttr);
        std::vector<std::string> attributes;
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR &attribute = rdn.rgRDNAttr[a];
            attributes.push_back(
                derElement(0x30,
                           encodeOid(attribute.pszObjId)
                               + encodeNameValue(attribute.dwValueType, attribute.Value)));
        }
        content += setOf(std::move(attributes));
    }
    return derElement(0x30, content);
}

// The low bits of the tag are the number of the choice. 0xA0 and 0xA4 mark constructed content,
// the 0x8x tags primitive content.
std::string generalName(const CERT_ALT_NAME_ENTRY &entry)
{
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME: {
        if (entry.pOtherName == nullptr) {
            fail(E_INVALIDARG);
        }
        // The inner 0xA0 is an explicit tag around the value, which the caller must supply already
        // encoded.
        return derElement(0xA0,
                          encodeOid(entry.pOtherName->pszObjId)
                              + derElement(0xA0, bytes(entry.pOtherName->Value)));
    }
    case CERT_ALT_NAME_RFC822_NAME:
        return ia5Wide(0x81, entry.pwszRfc822Name);
    case CERT_ALT_NAME_DNS_NAME:
        return ia5Wide(0x82, entry.pwszDNSName);
    case CERT_ALT_NAME_DIRECTORY_NAME:
        // A directory name keeps its own SEQUENCE header inside the context tag, so the blob must
        // hold a complete encoded name.
        return derElement(0xA4, bytes(entry.DirectoryName));
    case CERT_ALT_NAME_URL:
        return ia5Wide(0x86, entry.pwszURL);
    case CERT_ALT_NAME_IP_ADDRESS:
        return derElement(0x87, bytes(entry.IPAddress));
    case CERT_ALT_NAME_REGISTERED_ID:
        // Replaces the OID's tag byte and keeps its length and content: 06 03 55 1D 0F becomes 88
        // 03 55 1D 0F.
        return std::string(1, '\x88') + encodeOid(entry.pszRegisteredID).substr(1);
    default:
        fail(E_INVALIDARG);
    }
}

// The values must be complete DER elements, as they go into the SET unchanged apart from their
// order.
std::string attribute(const CRYPT_ATTRIBUTE &item)
{
    checkArray(item.cValue, item.rgValue);
    std::vector<std::string> values;
    for (DWORD v = 0; v < item.cValue; ++v) {
        values.push_back(bytes(item.rgValue[v]));
    }
    return derElement(0x30, encodeOid(item.pszObjId) + setOf(std::move(values)));
}

std::string requestInfo(const CERT_REQUEST_INFO &info)
{
    checkArray(info.cAttribute, info.rgAttribute);
    std::vector<std::string> attributes;
    for (DWORD i = 0; i < info.cAttribute; ++i) {
        attributes.push_back(attribute(info.rgAttribute[i]));
    }
    std::string subject = bytes(info.Subject);
    // The subject is mandatory in a request, so an empty blob is written as an empty name, 30 00.
    if (subject.empty()) {
        subject = derElement(0x30, {});
    }
    // The fields follow the fixed order of a certification request: version, subject, public key,
    // attributes. The context tag 0xA0 replaces the SET tag, so setOf sorts the attributes and
    // only its content is kept. The field is present even without attributes.
    return derElement(0x30,
                      integer(static_cast<std::int32_t>(info.dwVersion)) + subject
                          + joinPublicKeyInfo(info.SubjectPublicKeyInfo)
                          + derElement(0xA0, derContent(setOf(std::move(attributes)))));
}

// Pairs an OID with the case number that encodeObject and the decoder switch on.
struct TypeName
{
    const char *oid;
    std::uintptr_t type;
};

// Structure types named by OID that share the number of a structure.
constexpr std::uintptr_t keyIdentifierType = 0x10001;
// These numbers lie above 0xFFFF, so a numeric type passed by a caller cannot collide with them.
// The decoder writes 0x10001 as a literal for the key identifier, so both places must change
// together.
constexpr std::uintptr_t cspProviderType = 0x10002;
constexpr std::uintptr_t nameValuePairType = 0x10003;

// Several OIDs may lead to one number: both certificate extension OIDs use case 5. A new OID for
// an existing structure just needs a row here.
const TypeName typeNames[] = {
    {szOID_KEY_USAGE, 14},
    {szOID_ENHANCED_KEY_USAGE, 36},
    {szOID_CERT_POLICIES, 16},
    {szOID_SUBJECT_ALT_NAME2, 12},
    {szOID_CERT_EXTENSIONS, 5},
    {szOID_RSA_certExtensions, 5},
    {szOID_SUBJECT_KEY_IDENTIFIER, keyIdentifierType},
    {szOID_ENROLLMENT_CSP_PROVIDER, cspProviderType},
    {szOID_ENROLLMENT_NAME_VALUE_PAIR, nameValuePairType},
};

} // namespace

std::uintptr_t structureType(LPCSTR type)
{
    const auto number = reinterpret_cast<std::uintptr_t>(type);
    // A type is either a small number cast to a pointer or a real string. The number has to be
    // ruled out before strcmp, which would otherwise read from an invalid address; null falls in
    // this range and gives 0.
    if (number < 0x10000) {
        return number;
    }
    for (const auto &entry : typeNames) {
        if (std::strcmp(entry.oid, type) == 0) {
            return entry.type;
        }
    }
    // Neither encodeObject nor DecodedImage::decode has a case 0, so an unknown OID ends there as
    // ERROR_FILE_NOT_FOUND.
    return 0;
}

std::string encodeOid(LPCSTR oid)
{
    if (oid == nullptr) {
        fail(E_INVALIDARG);
    }
    return derObjectIdentifier(oid, E_INVALIDARG);
}

std::string encodeNameValue(DWORD valueType, const CERT_RDN_VALUE_BLOB &value)
{
    // The narrow types take their bytes as they are, and cbData 0 means an empty string. The last
    // three take WCHAR text through codePoints, where cbData 0 means zero-terminated. An encoded
    // blob is passed on without a new header.
    switch (valueType) {
    case CERT_RDN_ENCODED_BLOB:
        return bytes(value);
    case CERT_RDN_OCTET_STRING:
        return derElement(0x04, bytes(value));
    case CERT_RDN_NUMERIC_STRING:
        return narrowString(0x12, bytes(value), valueType);
    case CERT_RDN_PRINTABLE_STRING:
        return narrowString(0x13, bytes(value), valueType);
    case CERT_RDN_TELETEX_STRING:
        return narrowString(0x14, bytes(value), valueType);
    case CERT_RDN_VIDEOTEX_STRING:
        return narrowString(0x15, bytes(value), valueType);
    case CERT_RDN_IA5_STRING:
        return narrowString(0x16, bytes(value), valueType);
    case CERT_RDN_GRAPHIC_STRING:
        return narrowString(0x19, bytes(value), valueType);
    case CERT_RDN_VISIBLE_STRING:
        return narrowString(0x1A, bytes(value), valueType);
    case CERT_RDN_GENERAL_STRING:
        return narrowString(0x1B, bytes(value), valueType);
    case CERT_RDN_UNIVERSAL_STRING:
        return derElement(0x1C, universal(codePoints(value)));
    case CERT_RDN_BMP_STRING:
        return derElement(0x1E, bmp(codePoints(value)));
    case CERT_RDN_UTF8_STRING:
        return derElement(0x0C, utf8(codePoints(value)));
    default:
        fail(CRYPT_E_NOT_CHAR_STRING);
    }
}

// A new case must name the structure that belongs to its number, because as() cannot verify it.
// Types the decoder also supports need a matching case in DecodedImage::decode.
std::string encodeObject(LPCSTR type, const void *structure)
{
    switch (structureType(type)) {
    case 4:
        return requestInfo(as<CERT_REQUEST_INFO>(structure));
    case 5: {
        const auto &info = as<CERT_EXTENSIONS>(structure);
        checkArray(info.cExtension, info.rgExtension);
        std::string content;
        for (DWORD i = 0; i < info.cExtension; ++i) {
            content += extension(info.rgExtension[i]);
        }
        return derElement(0x30, content);
    }
    case 6: {
        const auto &value = as<CERT_NAME_VALUE>(structure);
        return encodeNameValue(value.dwValueType, value.Value);
    }
    case 7:
        return name(as<CERT_NAME_INFO>(structure));
    case 12: {
        const auto &info = as<CERT_ALT_NAME_INFO>(structure);
        checkArray(info.cAltEntry, info.rgAltEntry);
        std::string content;
        for (DWORD i = 0; i < info.cAltEntry; ++i) {
            content += generalName(info.rgAltEntry[i]);
        }
        return derElement(0x30, content);
    }
    case 14:
        // Treated as a named bit list, so trailing zeros are lost and decoding may give back fewer
        // bytes than were encoded.
        return bitString(as<CRYPT_BIT_BLOB>(structure), true);
    case 16: {
        const auto &info = as<CERT_POLICIES_INFO>(structure);
        checkArray(info.cPolicyInfo, info.rgPolicyInfo);
        std::string content;
        for (DWORD i = 0; i < info.cPolicyInfo; ++i) {
            const CERT_POLICY_INFO &policy = info.rgPolicyInfo[i];
            checkArray(policy.cPolicyQualifier, policy.rgPolicyQualifier);
            std::string element = encodeOid(policy.pszPolicyIdentifier);
            // The qualifier sequence is optional, so without qualifiers it is left out instead of
            // being written empty.
            if (policy.cPolicyQualifier != 0) {
                std::string qualifiers;
                for (DWORD q = 0; q < policy.cPolicyQualifier; ++q) {
                    const auto &qualifier = policy.rgPolicyQualifier[q];
                    // The qualifier follows its OID as it is, so it must already be a DER element.
                    qualifiers += derElement(0x30,
                                             encodeOid(qualifier.pszPolicyQualifierId)
                                                 + bytes(qualifier.Qualifier));
                }
                element += derElement(0x30, qualifiers);
            }
            content += derElement(0x30, element);
        }
        return derElement(0x30, content);
    }
    case 25:
    case keyIdentifierType:
        return derElement(0x04, bytes(as<CRYPT_DATA_BLOB>(structure)));
    case 27:
        return integer(as<std::int32_t>(structure));
    case 30:
        return choiceOfTime(as<FILETIME>(structure));
    case 34: {
        const auto &info = as<CRYPT_SEQUENCE_OF_ANY>(structure);
        checkArray(info.cValue, info.rgValue);
        std::string content;
        for (DWORD i = 0; i < info.cValue; ++i) {
            // The items must be encoded elements already. They are joined in array order without
            // sorting, as this is a SEQUENCE and not a SET.
            content += bytes(info.rgValue[i]);
        }
        return derElement(0x30, content);
    }
    case 36: {
        const auto &info = as<CERT_ENHKEY_USAGE>(structure);
        checkArray(info.cUsageIdentifier, info.rgpszUsageIdentifier);
        std::string content;
        for (DWORD i = 0; i < info.cUsageIdentifier; ++i) {
            content += encodeOid(info.rgpszUsageIdentifier[i]);
        }
        return derElement(0x30, content);
    }
    case cspProviderType: {
        const auto &info = as<CRYPT_CSP_PROVIDER>(structure);
        // The signature is not a named bit list, so its trailing zero bits count and must be kept.
        return derElement(0x30,
                          integer(static_cast<std::int32_t>(info.dwKeySpec))
                              + bmpText(info.pwszProviderName) + bitString(info.Signature, false));
    }
    case nameValuePairType: {
        const auto &pair = as<CRYPT_ENROLLMENT_NAME_VALUE_PAIR>(structure);
        return derElement(0x30, bmpText(pair.pwszName) + bmpText(pair.pwszValue));
    }
    default:
        fail(ERROR_FILE_NOT_FOUND);
    }
}

} // namespace orvalen::plugin::wincrypt::standin
