/*
 * Turns the request parameters into X.509 extensions and attaches them to an OpenSSL request.
 * appendExtensions takes the values in turn, skips those that are empty, and collects the finished
 * extensions in one owned stack, which goes into the request as its last step. An earlier failure
 * therefore throws before the request is touched. Most extensions are made by OpenSSL from
 * configuration text, but subjectAltName is built from name and value pairs, so a comma in a name
 * cannot start another entry.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/csr.h"
#include "crypto/ssl/csr_checks.h"
#include "crypto/ssl/handles.h"
#include "csr_tools.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/conf.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

// The request's extensions.
namespace orvalen::plugin::ssl {

namespace {

using impl::contains;
using impl::nonEmpty;
using impl::Owned;
using impl::refused;
using impl::refusedWithout;

const char *const identificationKindOid = "1.2.643.100.114";
const char *const userPrincipalNameOid = "1.3.6.1.4.1.311.20.2.3";

// The number is what goes into the extension, as an ASN.1 INTEGER. Keys are matched exactly,
// including case.
const std::map<std::string, int> identificationKindNumbers{
    {"personal", 0},
    {"remotecert", 1},
    {"remotepassport", 2},
    {"remotesystem", 3},
};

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
    // The caller owns the extension; appendExtensions passes it straight to keep.
    return extension;
}

void freeValues(STACK_OF(CONF_VALUE) * values)
{
    // Owned takes a function with a single pointer argument, so the function that frees the
    // elements is bound here.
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

/// The subjectAltName extension of the DNS names and the user principal name.
::X509_EXTENSION *alternativeNames(const std::vector<std::string> &dnsNames,
                                   const std::string &userPrincipalName)
{
    STACK_OF(CONF_VALUE) *raw = nullptr;
    Owned<STACK_OF(CONF_VALUE), freeValues> values;
    // X509V3_add_value creates the stack on the first call, while raw is null, and appends to it
    // afterwards. values follows raw so that the stack is freed when something below throws.
    auto add = [&](const char *name, const std::string &value) {
        const int added = X509V3_add_value(name, value.c_str(), &raw);
        // Must come before reset: values may already hold this same pointer, and reset alone would
        // free the stack that raw still uses.
        values.release();
        values.reset(raw);
        if (added != 1) {
            refused("subjectAltName");
        }
    };
    for (const std::string &name : dnsNames) {
        // The caller passes the unfiltered list, so blank names are dropped here.
        if (name.empty()) {
            continue;
        }
        // A DNS name is stored as an IA5String, which holds ASCII only. The cast matters where
        // char is signed: there the byte 0xD0 is negative and would pass the comparison.
        if (std::any_of(name.begin(), name.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
            })) {
            // No OpenSSL call has failed here, so the message is the name alone, without text left
            // in the error queue.
            refusedWithout(name);
        }
        add("DNS", name);
    }
    if (!userPrincipalName.empty()) {
        // In OpenSSL's otherName syntax the part before the semicolon is the type's OID and the
        // part after it describes the value, here a UTF8String read from UTF-8 bytes.
        add("otherName",
            std::string(userPrincipalNameOid) + ";FORMAT:UTF8,UTF8String:" + userPrincipalName);
    }

    const ::X509V3_EXT_METHOD *method = X509V3_EXT_get_nid(NID_subject_alt_name);
    if (method == nullptr || method->v2i == nullptr) {
        refused("subjectAltName");
    }
    ::X509V3_CTX context{};
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
    // v2i is called directly on the pairs instead of on a joined text. The list has at least one
    // entry, because the caller asks for this extension only when some name is not empty.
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
    // The DER encoding of the names becomes the content of the extension's octet string; the 0
    // passed at creation marks the extension as not critical.
    Owned<::ASN1_OCTET_STRING, freeOctetString> octets(ASN1_OCTET_STRING_new());
    const bool set = octets && ASN1_OCTET_STRING_set(octets.get(), der, length) == 1;
    // ASN1_OCTET_STRING_set has copied the bytes, so the buffer is freed before the result is
    // tested and the refusal below does not leak it.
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

} // namespace

// Lists the names of the set bits in table order: 0xC0 gives "digitalSignature,nonRepudiation". No
// known bit gives an empty text, which makes appendExtensions leave the extension out.
std::string keyUsageText(int keyUsage)
{
    // The masks follow the bytes of the KeyUsage bit string: the first eight usages fill the low
    // byte from 0x80 down, and the ninth, decipherOnly, is the top bit of the next byte.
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

// Encodes the kind's number as DER and writes it as hex behind "DER:", which tells OpenSSL to take
// the bytes as they are. For "remotecert" the number 1 is encoded as 02 01 01, giving
// "DER:020101". An unknown kind raises CryptoException 30024.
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

void appendExtensions(::X509_REQ *request,
                      const boost::shared_ptr<crypto::CsrCreatorParams> &params)
{
    Owned<STACK_OF(X509_EXTENSION), freeExtensions> extensions(sk_X509_EXTENSION_new_null());
    if (!extensions) {
        refused("extensions");
    }
    // Takes over the extension: once pushed, it is freed with the stack, and when the push fails
    // it is freed here before the throw.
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
    // Blank entries are dropped first, as they would leave empty items in the joined text.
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
            // The list is not filtered for blanks as the usages are: an empty policy fails this
            // test and raises 30041.
            if (!isPolicyOid(policy)) {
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
    // The "ASN1:" prefix makes OpenSSL encode the value itself: FORMAT:UTF8 says how the input
    // bytes are read, UTF8String which type is written.
    if (!params->providerDescription.empty()) {
        keep(configuredExtension("subjectSignTool",
                                 NID_subjectSignTool,
                                 "ASN1:FORMAT:UTF8,UTF8String:" + params->providerDescription,
                                 nullptr),
             "subjectSignTool");
    }
    // The filtered list serves only this decision, so blank names without a principal name produce
    // no extension.
    if (!nonEmpty(params->subjectAlternativeNames).empty() || !params->userPrincipalName.empty()) {
        keep(alternativeNames(params->subjectAlternativeNames, params->userPrincipalName),
             "subjectAltName");
    }
    if (!params->identificationKind.empty()) {
        // This extension is named by its OID text instead of a NID, with its content given as raw
        // DER.
        const std::string text = identificationKindExtension(params->identificationKind);
        ::X509_EXTENSION *extension =
            X509V3_EXT_nconf(nullptr, nullptr, identificationKindOid, text.c_str());
        if (extension == nullptr) {
            refused("identificationKind");
        }
        keep(extension, "identificationKind");
    }

    // An empty stack is skipped, so a request without extensions gets no empty extension
    // attribute. The request stores its own encoding, and the stack is still freed here.
    if (sk_X509_EXTENSION_num(extensions.get()) > 0
        && X509_REQ_add_extensions(request, extensions.get()) != 1) {
        refused("extensions");
    }
}
} // namespace orvalen::plugin::ssl
