#include "crypto/ssl/csr.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "shared/encoding.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/asn1t.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace orvalen::plugin::ssl {

namespace asn1 {

// The request attributes a Windows certification authority reads.

struct ClientInfo
{
    ::ASN1_INTEGER *domain;
    ::ASN1_UTF8STRING *hostname;
    ::ASN1_UTF8STRING *username;
    ::ASN1_UTF8STRING *process;
};

struct EnrolmentCSP
{
    ::ASN1_INTEGER *type;
    ::ASN1_BMPSTRING *name;
    ::ASN1_BIT_STRING *id;
};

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

using exception::SslException;

const char *const osVersionOid = "1.3.6.1.4.1.311.13.2.3";
const char *const clientInfoOid = "1.3.6.1.4.1.311.21.20";
const char *const cspInfoOid = "1.3.6.1.4.1.311.13.2.2";
const char *const validityOid = "1.3.6.1.4.1.311.13.2.1";
const char *const identificationKindOid = "1.2.643.100.114";
const char *const userPrincipalNameOid = "1.3.6.1.4.1.311.20.2.3";

/// The ASN.1 string type of a subject entry by its OID; UTF8String for any other.
const std::map<std::string, int> subjectStringTypes{
    {"1.2.643.100.1", V_ASN1_UTF8STRING},
    {"1.2.643.100.3", V_ASN1_UTF8STRING},
    {"1.2.643.3.131.1.1", V_ASN1_UTF8STRING},
    {"1.2.643.100.4", V_ASN1_NUMERICSTRING},
    {"1.2.840.113549.1.9.1", V_ASN1_UTF8STRING},
    {"2.5.4.6", V_ASN1_UTF8STRING},
};

const std::map<std::string, int> identificationKindNumbers{
    {"personal", 0},
    {"remotecert", 1},
    {"remotepassport", 2},
    {"remotesystem", 3},
};

[[noreturn]] void refused(const std::string &what)
{
    const std::string reason = tools::lastError();
    BOOST_THROW_EXCEPTION(
        exception::attachModule(SslException(50014), reason.empty() ? what : what + ": " + reason));
}

[[noreturn]] void refusedWithout(const std::string &what)
{
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(exception::attachModule(SslException(50014), what));
}

template <class T, void (*Free)(T *)>
struct Freer
{
    void operator()(T *p) const { Free(p); }
};

template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

/// An item-template structure, freed through its item.
template <class T>
struct Item
{
    explicit Item(const ::ASN1_ITEM *item)
        : item(item)
        , value(reinterpret_cast<T *>(ASN1_item_new(item)))
    {}

    Item(const Item &) = delete;
    Item &operator=(const Item &) = delete;

    ~Item() { ASN1_item_free(reinterpret_cast<::ASN1_VALUE *>(value), item); }

    /// The DER of the value; empty when it cannot be encoded.
    std::string der() const
    {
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

/// The pieces that are not empty (a list text ending in ";" has an empty last piece).
std::vector<std::string> nonEmpty(const std::vector<std::string> &pieces)
{
    std::vector<std::string> kept;
    std::copy_if(pieces.begin(), pieces.end(), std::back_inserter(kept), [](const std::string &p) {
        return !p.empty();
    });
    return kept;
}

bool contains(const std::vector<std::string> &list, const std::string &value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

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
    if (X509_REQ_add1_attr_by_txt(request,
                                  oid,
                                  V_ASN1_SEQUENCE,
                                  reinterpret_cast<const unsigned char *>(der.data()),
                                  static_cast<int>(der.size()))
        != 1) {
        refused(oid);
    }
}

/// The entries of a "key=value;..." text, split at the first "=", empty keys left out.
std::vector<std::pair<std::string, std::string>> subjectEntries(const std::string &subject)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::string::size_type start = 0;
    while (start <= subject.size()) {
        std::string::size_type end = subject.find(';', start);
        if (end == std::string::npos) {
            end = subject.size();
        }
        const std::string entry = subject.substr(start, end - start);
        const std::string::size_type equals = entry.find('=');
        std::string key = entry.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        if (!key.empty()) {
            entries.emplace_back(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return entries;
}

bool isNumericString(const std::string &text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' '; });
}

/// Decodes well-formed UTF-8 (no surrogates, no overlong forms); false otherwise.
bool decodeUtf8(const std::string &text, std::vector<std::uint32_t> &points)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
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
        if (extra > 0 && i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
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

/// One extension made by OpenSSL from its configuration text; 50014 naming it when refused.
::X509_EXTENSION *configuredExtension(const std::string &name,
                                      int nid,
                                      const std::string &text,
                                      ::X509V3_CTX *context)
{
    ::X509_EXTENSION *extension = X509V3_EXT_nconf_nid(nullptr, context, nid, text.c_str());
    if (extension == nullptr) {
        refused(name);
    }
    return extension;
}

void freeValues(STACK_OF(CONF_VALUE) * values)
{
    sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
}

void freeExtensions(STACK_OF(X509_EXTENSION) * extensions)
{
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

void freeGeneralNames(::GENERAL_NAMES *names)
{
    GENERAL_NAMES_free(names);
}

void freeOctetString(::ASN1_OCTET_STRING *octets)
{
    ASN1_OCTET_STRING_free(octets);
}

void freeAttribute(::X509_ATTRIBUTE *attribute)
{
    X509_ATTRIBUTE_free(attribute);
}

/// The subjectAltName extension of the DNS names and the user principal name.
::X509_EXTENSION *alternativeNames(const std::vector<std::string> &dnsNames,
                                   const std::string &userPrincipalName)
{
    STACK_OF(CONF_VALUE) *raw = nullptr;
    Owned<STACK_OF(CONF_VALUE), freeValues> values;
    auto add = [&](const char *name, const std::string &value) {
        const int added = X509V3_add_value(name, value.c_str(), &raw);
        values.release();
        values.reset(raw);
        if (added != 1) {
            refused("subjectAltName");
        }
    };
    for (const std::string &name : dnsNames) {
        if (name.empty()) {
            continue;
        }
        if (std::any_of(name.begin(), name.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
            })) {
            refusedWithout(name);
        }
        add("DNS", name);
    }
    if (!userPrincipalName.empty()) {
        add("otherName",
            std::string(userPrincipalNameOid) + ";FORMAT:UTF8,UTF8String:" + userPrincipalName);
    }

    const ::X509V3_EXT_METHOD *method = X509V3_EXT_get_nid(NID_subject_alt_name);
    if (method == nullptr || method->v2i == nullptr) {
        refused("subjectAltName");
    }
    ::X509V3_CTX context{};
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
    Owned<::GENERAL_NAMES, freeGeneralNames> names(static_cast<::GENERAL_NAMES *>(
        method->v2i(const_cast<::X509V3_EXT_METHOD *>(method), &context, values.get())));
    if (!names) {
        refused("subjectAltName");
    }
    unsigned char *der = nullptr;
    const int length = i2d_GENERAL_NAMES(names.get(), &der);
    if (length <= 0) {
        refused("subjectAltName");
    }
    Owned<::ASN1_OCTET_STRING, freeOctetString> octets(ASN1_OCTET_STRING_new());
    const bool set = octets && ASN1_OCTET_STRING_set(octets.get(), der, length) == 1;
    OPENSSL_free(der);
    if (!set) {
        refused("subjectAltName");
    }
    ::X509_EXTENSION *extension =
        X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, octets.get());
    if (extension == nullptr) {
        refused("subjectAltName");
    }
    return extension;
}

/// The digest a request signed with the key takes: GOST R 34.11-2012 of the key's size.
const ::EVP_MD *requestDigest(::EVP_PKEY *key)
{
    const int digest = EVP_PKEY_get_base_id(key) == NID_id_GostR3410_2012_512
                           ? NID_id_GostR3411_2012_512
                           : NID_id_GostR3411_2012_256;
    return EVP_get_digestbyname(OBJ_nid2sn(digest));
}

/// Removes the first occurrence of the marker.
void eraseFirst(std::string &text, const std::string &marker)
{
    const std::string::size_type at = text.find(marker);
    if (at != std::string::npos) {
        text.erase(at, marker.size());
    }
}

/// Removes the last occurrence of the marker.
void eraseLast(std::string &text, const std::string &marker)
{
    const std::string::size_type at = text.rfind(marker);
    if (at != std::string::npos) {
        text.erase(at, marker.size());
    }
}

} // namespace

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

std::string keyUsageText(int keyUsage)
{
    static const std::pair<int, const char *> names[] = {
        {0x80, "digitalSignature"},
        {0x40, "nonRepudiation"},
        {0x20, "keyEncipherment"},
        {0x10, "dataEncipherment"},
        {0x08, "keyAgreement"},
        {0x04, "keyCertSign"},
        {0x02, "cRLSign"},
        {0x01, "encipherOnly"},
        {0x8000, "decipherOnly"},
    };
    std::vector<std::string> set;
    for (const auto &[bit, name] : names) {
        if ((keyUsage & bit) != 0) {
            set.emplace_back(name);
        }
    }
    return boost::algorithm::join(set, ",");
}

std::string identificationKindExtension(const std::string &kind)
{
    const auto found = identificationKindNumbers.find(kind);
    if (found == identificationKindNumbers.end()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30024)
                              << crypto::exception::Message_(kind));
    }
    ASN1_INTEGER number(ASN1_INTEGER_new());
    unsigned char *der = nullptr;
    const int length =
        number.handle != nullptr && ASN1_INTEGER_set(number.handle, found->second) == 1
            ? i2d_ASN1_INTEGER(number.handle, &der)
            : 0;
    if (length <= 0) {
        refused("identificationKind");
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "DER:";
    for (int i = 0; i < length; ++i) {
        text += digits[der[i] >> 4];
        text += digits[der[i] & 15];
    }
    OPENSSL_free(der);
    return text;
}

void appendSubject(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    ::X509_NAME *name = X509_REQ_get_subject_name(request);
    for (const auto &[key, value] : subjectEntries(params->subject)) {
        const std::string oid = crypto::CryptoVocabulary(key);
        const auto type = subjectStringTypes.find(oid);
        const int stringType = type != subjectStringTypes.end() ? type->second : V_ASN1_UTF8STRING;
        const std::string text = cp1251ToUtf8(value);
        if (stringType == V_ASN1_NUMERICSTRING && !isNumericString(text)) {
            refusedWithout(key + ": not a number");
        }
        Owned<::ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(oid.c_str(), 0));
        if (!object) {
            refused(key);
        }
        if (X509_NAME_add_entry_by_OBJ(name,
                                       object.get(),
                                       stringType,
                                       reinterpret_cast<const unsigned char *>(text.c_str()),
                                       -1,
                                       -1,
                                       0)
            != 1) {
            refused(key);
        }
    }
}

void appendOsVersion(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    if (!contains(params->attributeOids, osVersionOid)) {
        return;
    }
    const std::string version = crypto::tools::osVersion();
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
    const std::string name =
        params->provider ? wideToUtf8(params->provider->name()) : std::string();
    Item<asn1::EnrolmentCSP> csp(ASN1_ITEM_rptr(asn1::EnrolmentCSP));
    if (csp.value == nullptr || ASN1_INTEGER_set(csp.value->type, 1) != 1) {
        refused(cspInfoOid);
    }
    setString(csp.value->name, toBmpString(name), cspInfoOid);
    addSequenceAttribute(request, cspInfoOid, csp.der());
}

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
    if (attribute && X509_REQ_add1_attr(request, attribute.get()) != 1) {
        refused(validityOid);
    }
}

void appendExtensions(::X509_REQ *request,
                      const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    Owned<STACK_OF(X509_EXTENSION), freeExtensions> extensions(sk_X509_EXTENSION_new_null());
    if (!extensions) {
        refused("extensions");
    }
    auto keep = [&extensions](::X509_EXTENSION *extension, const char *name) {
        if (sk_X509_EXTENSION_push(extensions.get(), extension) <= 0) {
            X509_EXTENSION_free(extension);
            refused(name);
        }
    };

    const std::string usage = keyUsageText(params->keyUsage);
    if (!usage.empty()) {
        keep(configuredExtension("keyUsage", NID_key_usage, usage, nullptr), "keyUsage");
    }
    const std::vector<std::string> usages = nonEmpty(params->extendedKeyUsageOids);
    if (!usages.empty()) {
        keep(configuredExtension("extendedKeyUsage",
                                 NID_ext_key_usage,
                                 boost::algorithm::join(usages, ","),
                                 nullptr),
             "extendedKeyUsage");
    }
    if (!params->certificatePolicies.empty()) {
        // Only dotted OIDs: OpenSSL would read other texts as keywords or section names.
        for (const std::string &policy : params->certificatePolicies) {
            if (!crypto::isOid(policy)) {
                BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30041)
                                      << crypto::exception::Message_(policy));
            }
        }
        // OpenSSL reads policies only with a configuration database: an empty one, so a
        // policy text cannot refer to a section.
        Owned<::CONF, NCONF_free> configuration(NCONF_new(nullptr));
        if (!configuration) {
            refused("certificatePolicies");
        }
        ::X509V3_CTX context{};
        X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
        X509V3_set_nconf(&context, configuration.get());
        keep(configuredExtension("certificatePolicies",
                                 NID_certificate_policies,
                                 boost::algorithm::join(params->certificatePolicies, ","),
                                 &context),
             "certificatePolicies");
    }
    if (!params->providerDescription.empty()) {
        keep(configuredExtension("subjectSignTool",
                                 NID_subjectSignTool,
                                 "ASN1:FORMAT:UTF8,UTF8String:" + params->providerDescription,
                                 nullptr),
             "subjectSignTool");
    }
    if (!nonEmpty(params->subjectAlternativeNames).empty() || !params->userPrincipalName.empty()) {
        keep(alternativeNames(params->subjectAlternativeNames, params->userPrincipalName),
             "subjectAltName");
    }
    if (!params->identificationKind.empty()) {
        const std::string text = identificationKindExtension(params->identificationKind);
        ::X509_EXTENSION *extension =
            X509V3_EXT_nconf(nullptr, nullptr, identificationKindOid, text.c_str());
        if (extension == nullptr) {
            refused("identificationKind");
        }
        keep(extension, "identificationKind");
    }

    if (sk_X509_EXTENSION_num(extensions.get()) > 0
        && X509_REQ_add_extensions(request, extensions.get()) != 1) {
        refused("extensions");
    }
}

void appendAll(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    appendSubject(request, params);
    appendOsVersion(request, params);
    appendClientInfo(request, params);
    appendCspInfo(request, params);
    appendKeysValidity(request, params);
    appendExtensions(request, params);
}

std::string createCsr(::EVP_PKEY *key, const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    if (!params) {
        BOOST_LOG_TRIVIAL(warning) << "ssl: csr: ";
        return {};
    }
    ERR_clear_error();
    if (key == nullptr) {
        BOOST_THROW_EXCEPTION(exception::attachModule(SslException(50017), "no key"));
    }
    X509_REQ request;
    if (request.handle == nullptr) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50018));
    }
    appendAll(request.handle, params);
    if (X509_REQ_set_pubkey(request.handle, key) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50016));
    }
    const ::EVP_MD *digest = requestDigest(key);
    if (digest == nullptr || X509_REQ_sign(request.handle, key, digest) <= 0) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50017));
    }
    BIO out(BIO_new(BIO_s_mem()));
    if (out.handle == nullptr || PEM_write_bio_X509_REQ(out.handle, request.handle) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(50018));
    }
    std::string text = tools::toString(out.handle);
    eraseFirst(text, "-----BEGIN CERTIFICATE REQUEST-----");
    eraseLast(text, "-----END CERTIFICATE REQUEST-----");
    return text;
}

} // namespace orvalen::plugin::ssl
