/*
 * Adds the optional attributes of a certificate request: the OS version, the client, the provider
 * and the name/value pairs. Except for the version, which is plain text, each value is an ASN.1
 * structure that is allocated from its template, filled, encoded to DER and copied into the
 * request. The templates fix the order of the encoded fields. An attribute that cannot be built is
 * refused rather than left out, and all of this must run before the request is signed.
 */
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/ssl/csr.h"
#include "csr_tools.h"
#include "shared/encoding.h"

#include <openssl/asn1t.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

// The request attributes a Windows certification authority reads: the Windows version, the
// client, the enrolment provider and the validity name/value pairs.
namespace orvalen::plugin::ssl {

namespace asn1 {

// The members must match the template of the same name below, which finds them by name and offset.
// Its fields are all mandatory, so allocating the structure creates each string too.
struct ClientInfo
{
    ::ASN1_INTEGER *domain;
    ::ASN1_UTF8STRING *hostname;
    ::ASN1_UTF8STRING *username;
    ::ASN1_UTF8STRING *process;
};

// The id is never filled by appendCspInfo, so it is encoded as an empty bit string, not left out.
struct EnrolmentCSP
{
    ::ASN1_INTEGER *type;
    ::ASN1_BMPSTRING *name;
    ::ASN1_BIT_STRING *id;
};

// One name with its value, both as BMPString; appendKeysValidity encodes one of these for each
// attribute pair.
struct NamedPair
{
    ::ASN1_BMPSTRING *name;
    ::ASN1_BMPSTRING *value;
};

// clang-format off
ASN1_SEQUENCE(ClientInfo) = {
    ASN1_SIMPLE(ClientInfo, domain, ASN1_INTEGER),
    ASN1_SIMPLE(ClientInfo, hostname, ASN1_UTF8STRING),
    ASN1_SIMPLE(ClientInfo, username, ASN1_UTF8STRING),
    ASN1_SIMPLE(ClientInfo, process, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(ClientInfo)

ASN1_SEQUENCE(EnrolmentCSP) = {
    ASN1_SIMPLE(EnrolmentCSP, type, ASN1_INTEGER),
    ASN1_SIMPLE(EnrolmentCSP, name, ASN1_BMPSTRING),
    ASN1_SIMPLE(EnrolmentCSP, id, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(EnrolmentCSP)

ASN1_SEQUENCE(NamedPair) = {
    ASN1_SIMPLE(NamedPair, name, ASN1_BMPSTRING),
    ASN1_SIMPLE(NamedPair, value, ASN1_BMPSTRING),
} ASN1_SEQUENCE_END(NamedPair)
// clang-format on

} // namespace asn1

namespace {

using impl::contains;
using impl::nonEmpty;
using impl::Owned;
using impl::refused;
using impl::refusedWithout;

// The first three OIDs are also looked up in the requested list to decide whether their attribute
// is added. The validity one is not looked up: it depends only on there being pairs.
const char *const osVersionOid = "1.3.6.1.4.1.311.13.2.3";
const char *const clientInfoOid = "1.3.6.1.4.1.311.21.20";
const char *const cspInfoOid = "1.3.6.1.4.1.311.13.2.2";
const char *const validityOid = "1.3.6.1.4.1.311.13.2.1";

/// An item-template structure, freed through its item.
template <class T>
struct Item
{
    // The value is null if allocation fails, so users must test it before touching a field.
    explicit Item(const ::ASN1_ITEM *item)
        : item(item)
        , value(reinterpret_cast<T *>(ASN1_item_new(item)))
    {}

    // A copy would free the same value a second time.
    Item(const Item &) = delete;
    Item &operator=(const Item &) = delete;

    ~Item() { ASN1_item_free(reinterpret_cast<::ASN1_VALUE *>(value), item); }

    /// The DER of the value; empty when it cannot be encoded.
    std::string der() const
    {
        // Starting from null makes OpenSSL allocate the buffer, which is freed once copied.
        unsigned char *bytes = nullptr;
        const int length = ASN1_item_i2d(reinterpret_cast<::ASN1_VALUE *>(value), &bytes, item);
        if (length <= 0) {
            return {};
        }
        std::string text(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
        OPENSSL_free(bytes);
        return text;
    }

    const ::ASN1_ITEM *item;
    T *value;
};

// Copies the bytes into a string that already exists as part of its structure, so the source may
// go away afterwards. The bytes must already be in the target's encoding.
void setString(::ASN1_STRING *target, const std::string &bytes, const std::string &what)
{
    if (ASN1_STRING_set(target, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        refused(what);
    }
}

/// Adds the DER of a structure as a request attribute of type SEQUENCE.
void addSequenceAttribute(::X509_REQ *request, const char *oid, const std::string &der)
{
    if (der.empty()) {
        refused(oid);
    }
    // For this type OpenSSL writes the bytes as they are, so they must include the outer tag and
    // length, as Item::der() returns them.
    if (X509_REQ_add1_attr_by_txt(request,
                                  oid,
                                  V_ASN1_SEQUENCE,
                                  reinterpret_cast<const unsigned char *>(der.data()),
                                  static_cast<int>(der.size()))
        != 1) {
        refused(oid);
    }
}

/// Decodes well-formed UTF-8 (no surrogates, no overlong forms); false otherwise.
bool decodeUtf8(const std::string &text, std::vector<std::uint32_t> &points)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80 and so is rejected.
        std::uint32_t least = 0;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, point = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so this rejects a sequence cut off at the
        // end before the loop reads past the text.
        if (extra > 0 && i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        points.push_back(point);
        i += extra + 1;
    }
    return true;
}

void freeAttribute(::X509_ATTRIBUTE *attribute)
{
    X509_ATTRIBUTE_free(attribute);
}

} // namespace

// Converts UTF-8 to two-byte units with the high byte first, so "A" becomes 00 41. Malformed text
// is refused as a whole instead of being converted in part, and empty text gives an empty result.
std::string toBmpString(const std::string &utf8)
{
    std::vector<std::uint32_t> points;
    if (!decodeUtf8(utf8, points)) {
        refusedWithout("not UTF-8 text");
    }
    std::string bytes;
    bytes.reserve(points.size() * 2);
    auto unit = [&bytes](std::uint32_t value) {
        bytes += static_cast<char>((value >> 8) & 0xFF);
        bytes += static_cast<char>(value & 0xFF);
    };
    for (std::uint32_t point : points) {
        // Code points above 0xFFFF do not fit one unit and become a surrogate pair: 0x1F600 less
        // 0x10000 is 0xF600, which gives D83D and DE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            unit(0xD800 | (point >> 10));
            unit(0xDC00 | (point & 0x3FF));
        } else {
            unit(point);
        }
    }
    return bytes;
}

void appendOsVersion(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    if (!contains(params->attributeOids, osVersionOid)) {
        return;
    }
    const std::string version = crypto::tools::osVersion();
    // MBSTRING_UTF8 names the input's encoding and leaves the choice of ASN.1 string type to
    // OpenSSL. The length -1 makes it read up to the terminating zero.
    if (X509_REQ_add1_attr_by_txt(request,
                                  osVersionOid,
                                  MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char *>(version.c_str()),
                                  -1)
        != 1) {
        refused(osVersionOid);
    }
}

void appendClientInfo(::X509_REQ *request,
                      const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    if (!contains(params->attributeOids, clientInfoOid)) {
        return;
    }
    // Client data given by the caller replaces the data collected from the system as a whole; the
    // two are not merged field by field.
    const crypto::ClientInfo client =
        params->clientInfo ? *params->clientInfo : crypto::tools::clientInfo();
    Item<asn1::ClientInfo> info(ASN1_ITEM_rptr(asn1::ClientInfo));
    if (info.value == nullptr || ASN1_INTEGER_set(info.value->domain, 5) != 1) {
        refused(clientInfoOid);
    }
    setString(info.value->hostname, client.machine, clientInfoOid);
    setString(info.value->username, client.user, clientInfoOid);
    setString(info.value->process, client.process, clientInfoOid);
    addSequenceAttribute(request, clientInfoOid, info.der());
}

void appendCspInfo(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    if (!contains(params->attributeOids, cspInfoOid)) {
        return;
    }
    // Without a provider the attribute is still added, with an empty name.
    const std::string name =
        params->provider ? wideToUtf8(params->provider->name()) : std::string();
    Item<asn1::EnrolmentCSP> csp(ASN1_ITEM_rptr(asn1::EnrolmentCSP));
    if (csp.value == nullptr || ASN1_INTEGER_set(csp.value->type, 1) != 1) {
        refused(cspInfoOid);
    }
    setString(csp.value->name, toBmpString(name), cspInfoOid);
    addSequenceAttribute(request, cspInfoOid, csp.der());
}

// Puts all pairs into a single attribute with several values, not one attribute per pair. With no
// pairs the attribute is never created and the request stays unchanged.
void appendKeysValidity(::X509_REQ *request,
                        const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    Owned<::X509_ATTRIBUTE, freeAttribute> attribute;
    for (const auto &[name, value] : params->attributes) {
        Item<asn1::NamedPair> pair(ASN1_ITEM_rptr(asn1::NamedPair));
        if (pair.value == nullptr) {
            refused(validityOid);
        }
        setString(pair.value->name, toBmpString(name), validityOid);
        setString(pair.value->value, toBmpString(value), validityOid);
        const std::string der = pair.der();
        if (der.empty()) {
            refused(validityOid);
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
        const int length = static_cast<int>(der.size());
        // The first pair creates the attribute and later ones append to its set of values. OpenSSL
        // copies the bytes each time, so the DER may end with the loop pass.
        if (!attribute) {
            attribute.reset(
                X509_ATTRIBUTE_create_by_txt(nullptr, validityOid, V_ASN1_SET, bytes, length));
            if (!attribute) {
                refused(validityOid);
            }
        } else if (X509_ATTRIBUTE_set1_data(attribute.get(), V_ASN1_SET, bytes, length) != 1) {
            refused(validityOid);
        }
    }
    // The request receives its own copy, so the local attribute is still freed on return.
    if (attribute && X509_REQ_add1_attr(request, attribute.get()) != 1) {
        refused(validityOid);
    }
}
} // namespace orvalen::plugin::ssl
