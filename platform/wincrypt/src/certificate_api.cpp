// Certificate contexts: creation, references, properties and the fields callers read.
#include "api_error.h"
#include "certificate_block.h"
#include "certificate_store.h"
#include "context_registry.h"
#include "name_text.h"
#include "openssl_engine.h"
#include "store_registry.h"
#include "text.h"
#include "wincrypt/wincrypt.h"

#include <openssl/x509v3.h>

#include <cstring>
#include <sstream>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

// Rounds up to a multiple of the pointer alignment, so that pointers can be stored right after a
// structure in a caller's buffer: with 8 bytes, 20 becomes 27 / 8 * 8 = 24, and 24 stays 24.
constexpr std::size_t aligned(std::size_t size)
{
    return (size + alignof(void *) - 1) / alignof(void *) * alignof(void *);
}

/// The flat form of a key-provider property: container and provider (UTF-8, each followed by
/// a zero byte), then provider type, flags and key spec in decimal.
std::string flatKeyProvInfo(const CRYPT_KEY_PROV_INFO &info)
{
    // A null name is stored as empty text and so reads back as a pointer to an empty string.
    // Container "c", provider "p" and the numbers 1, 0 and 2 become c, zero byte, p, zero byte, "1
    // 0 2".
    std::string flat = info.pwszContainerName ? wideToUtf8(info.pwszContainerName) : std::string();
    flat.push_back('\0');
    flat += info.pwszProvName ? wideToUtf8(info.pwszProvName) : std::string();
    flat.push_back('\0');
    flat += std::to_string(info.dwProvType) + " " + std::to_string(info.dwFlags) + " "
            + std::to_string(info.dwKeySpec);
    return flat;
}

void answerKeyProvInfo(const std::string &flat, void *pvData, DWORD *pcbData)
{
    // Without any zero byte `first` is npos, first + 1 wraps to 0 and the second search gives npos
    // as well.
    const auto first = flat.find('\0');
    const auto second = flat.find('\0', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        fail(CRYPT_E_NOT_FOUND);
    }
    const std::wstring container = utf8ToWide(flat.substr(0, first));
    const std::wstring provider = utf8ToWide(flat.substr(first + 1, second - first - 1));
    std::istringstream numbers(flat.substr(second + 1));
    DWORD type = 0, flags = 0, spec = 0;
    numbers >> type >> flags >> spec;
    // One buffer holds the structure, then the container text, then the provider text, both with
    // their terminating zero. With a 4-byte wchar_t the container "ab" takes 12 bytes, so the
    // provider starts at head + 12.
    const std::size_t head = aligned(sizeof(CRYPT_KEY_PROV_INFO));
    const std::size_t containerBytes = (container.size() + 1) * sizeof(wchar_t);
    const std::size_t providerBytes = (provider.size() + 1) * sizeof(wchar_t);
    answerSized(static_cast<BYTE *>(pvData),
                pcbData,
                head + containerBytes + providerBytes,
                [&](BYTE *out) {
                    CRYPT_KEY_PROV_INFO info{};
                    auto *containerText = reinterpret_cast<wchar_t *>(out + head);
                    auto *providerText = reinterpret_cast<wchar_t *>(out + head + containerBytes);
                    std::memcpy(containerText, container.c_str(), containerBytes);
                    std::memcpy(providerText, provider.c_str(), providerBytes);
                    // These pointers lead into the caller's own buffer, so the answer needs no
                    // separate release but is no longer valid once the buffer is freed or its
                    // bytes are moved.
                    info.pwszContainerName = containerText;
                    info.pwszProvName = providerText;
                    info.dwProvType = type;
                    info.dwFlags = flags;
                    info.dwKeySpec = spec;
                    std::memcpy(out, &info, sizeof info);
                });
}

std::vector<NameAttribute> attributesOf(const CERT_CONTEXT *context, DWORD flags)
{
    const CERT_NAME_BLOB &name = (flags & CERT_NAME_ISSUER_FLAG) != 0 ? context->pCertInfo->Issuer
                                                                      : context->pCertInfo->Subject;
    return nameAttributes(name.pbData, name.cbData);
}

// A missing attribute and one with an empty value give the same empty text; of several with the
// same OID the first counts.
std::wstring firstAttribute(const std::vector<NameAttribute> &attributes, const char *oid)
{
    for (const auto &attribute : attributes) {
        if (attribute.oid == oid) {
            return attribute.value;
        }
    }
    return {};
}

/// Writes a text answer of the count-returning name functions: the count needed when there
/// is no buffer, else the text cut to the buffer, always zero-terminated.
DWORD answerCount(const std::wstring &text, LPWSTR buffer, DWORD count)
{
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr || count == 0) {
        return needed;
    }
    // The count includes the zero: "Alice" needs 6, and a buffer of 4 gets "Ali" and the zero. The
    // call then returns 4, so only the last error tells the caller that the text was cut.
    const DWORD written = std::min(needed, count);
    std::wmemcpy(buffer, text.c_str(), written - 1);
    buffer[written - 1] = L'\0';
    if (written < needed) {
        SetLastError(ERROR_MORE_DATA);
    }
    return written;
}

} // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                            const BYTE *pbCertEncoded,
                                            DWORD cbCertEncoded)
{
    return guarded<PCCERT_CONTEXT>(nullptr, [&] {
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            fail(E_INVALIDARG);
        }
        return ContextRegistry::hand(CertificateBlock::parse(pbCertEncoded, cbCertEncoded));
    });
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    return guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
        // Null gives null back without an error being set; for any other pointer the registry
        // looks up the block, which is handed out once more.
        if (pCertContext == nullptr) {
            return nullptr;
        }
        return ContextRegistry::hand(ContextRegistry::find(pCertContext));
    });
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    return guardedBool([&] {
        if (pCertContext != nullptr) {
            ContextRegistry::release(pCertContext);
        }
    });
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                       DWORD dwPropId,
                                       DWORD dwFlags,
                                       const void *pvData)
{
    return guardedBool([&] {
        const auto block = ContextRegistry::find(pCertContext);
        // CertGetCertificateContextProperty answers this id from block->thumbprint() and not from
        // the stored properties, so a value stored under it would never be seen.
        if (dwPropId == 0 || dwPropId == CERT_SHA1_HASH_PROP_ID) {
            fail(E_INVALIDARG);
        }
        // What pvData points to depends on the property id: a CRYPT_KEY_PROV_INFO for the key
        // provider, a blob for the rest. Both are turned into one string before they reach the
        // block, without any of the caller's pointers in it.
        if (pvData == nullptr) {
            block->setProperty(dwPropId, nullptr);
        } else if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            const std::string flat =
                flatKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO *>(pvData));
            block->setProperty(dwPropId, &flat);
        } else {
            const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(pvData);
            // An empty blob may have a null pointer; with a size above 0 the null pointer would be
            // read from.
            if (blob->cbData != 0 && blob->pbData == nullptr) {
                fail(E_INVALIDARG);
            }
            std::string value(reinterpret_cast<const char *>(blob->pbData), blob->cbData);
            if (dwPropId == CERT_FRIENDLY_NAME_PROP_ID) {
                // The friendly name arrives as wide characters and may or may not count its
                // terminating zero. With a 4-byte wchar_t, "Key" in 16 bytes is 4 characters and
                // is cut at the zero to 3; CertGetCertificateContextProperty adds the zero again.
                std::wstring text(reinterpret_cast<const wchar_t *>(blob->pbData),
                                  blob->cbData / sizeof(wchar_t));
                text = text.substr(0, text.find(L'\0'));
                value = wideToUtf8(text);
            }
            block->setProperty(dwPropId, &value);
        }
        // The store is told only after the block has been given the new value; a block outside any
        // store has nobody to tell.
        if (const auto store = block->store()) {
            store->propertiesChanged(*block);
        }
    });
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                       DWORD dwPropId,
                                       void *pvData,
                                       DWORD *pcbData)
{
    return guardedBool([&] {
        const auto block = ContextRegistry::find(pCertContext);
        auto *buffer = static_cast<BYTE *>(pvData);
        if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
            answerBytes(buffer, pcbData, block->thumbprint());
            return;
        }
        const auto properties = block->properties();
        const auto found = properties.find(dwPropId);
        if (found == properties.end()) {
            fail(CRYPT_E_NOT_FOUND);
        }
        if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            answerKeyProvInfo(found->second, pvData, pcbData);
        } else if (dwPropId == CERT_FRIENDLY_NAME_PROP_ID) {
            const std::wstring text = utf8ToWide(found->second);
            answerBytes(buffer, pcbData, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        } else {
            answerBytes(buffer, pcbData, found->second);
        }
    });
}

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION *rgExtensions)
{
    return guarded<PCERT_EXTENSION>(nullptr, [&]() -> PCERT_EXTENSION {
        // A null array is fine as long as the count is 0; the search then ends in
        // CRYPT_E_NOT_FOUND.
        if (pszObjId == nullptr || (cExtensions != 0 && rgExtensions == nullptr)) {
            fail(E_INVALIDARG);
        }
        for (DWORD i = 0; i < cExtensions; ++i) {
            if (rgExtensions[i].pszObjId != nullptr
                && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) {
                // The result points into the caller's array, so it is valid only as long as that
                // array and must not be freed by itself.
                return &rgExtensions[i];
            }
        }
        fail(CRYPT_E_NOT_FOUND);
    });
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext,
                             DWORD dwFlags,
                             PCERT_ENHKEY_USAGE pUsage,
                             DWORD *pcbUsage)
{
    return guardedBool([&] {
        const auto block = ContextRegistry::find(pCertContext);
        const CERT_INFO *info = block->context()->pCertInfo;
        std::vector<std::string> usages;
        bool present = false;
        for (DWORD i = 0; i < info->cExtension; ++i) {
            if (std::strcmp(info->rgExtension[i].pszObjId, szOID_ENHANCED_KEY_USAGE) != 0) {
                continue;
            }
            // Kept apart from `usages`, because an extension that lists no usage and a missing
            // extension both give a count of 0.
            present = true;
            // The decoder moves the pointer it is given, so it gets a copy and the certificate's
            // own one stays in place.
            const unsigned char *p = info->rgExtension[i].Value.pbData;
            EXTENDED_KEY_USAGE *decoded =
                d2i_EXTENDED_KEY_USAGE(nullptr, &p, info->rgExtension[i].Value.cbData);
            if (decoded == nullptr) {
                fail(CRYPT_E_ASN1_CORRUPT);
            }
            for (int u = 0; u < sk_ASN1_OBJECT_num(decoded); ++u) {
                usages.push_back(objectText(sk_ASN1_OBJECT_value(decoded, u)));
            }
            sk_ASN1_OBJECT_pop_free(decoded, ASN1_OBJECT_free);
        }
        // The structure comes first, then one pointer per usage, then the texts. Two usages of 17
        // characters add, with 8-byte pointers, 2 * 8 + 2 * 18 = 52 bytes to the structure.
        std::size_t size = aligned(sizeof(CERT_ENHKEY_USAGE)) + usages.size() * sizeof(LPSTR);
        for (const auto &usage : usages) {
            size += usage.size() + 1;
        }
        answerSized(reinterpret_cast<BYTE *>(pUsage), pcbUsage, size, [&](BYTE *out) {
            CERT_ENHKEY_USAGE result{};
            auto *pointers = reinterpret_cast<LPSTR *>(out + aligned(sizeof result));
            char *text = reinterpret_cast<char *>(pointers + usages.size());
            for (std::size_t u = 0; u < usages.size(); ++u) {
                std::memcpy(text, usages[u].c_str(), usages[u].size() + 1);
                pointers[u] = text;
                text += usages[u].size() + 1;
            }
            result.cUsageIdentifier = static_cast<DWORD>(usages.size());
            result.rgpszUsageIdentifier = usages.empty() ? nullptr : pointers;
            std::memcpy(out, &result, sizeof result);
        });
        // Reached only after answerSized has succeeded; a buffer that is too small throws before
        // this, so its ERROR_MORE_DATA is not overwritten.
        if (!present) {
            // As on Windows: no usage restriction is a success with no identifiers.
            SetLastError(CRYPT_E_NOT_FOUND);
        }
    });
}

DWORD CertNameToStrW(
    DWORD dwCertEncodingType, const CERT_NAME_BLOB *pName, DWORD dwStrType, LPWSTR psz, DWORD csz)
{
    return guarded<DWORD>(0, [&] {
        if (pName == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            fail(E_INVALIDARG);
        }
        const auto attributes = nameAttributes(pName->pbData, pName->cbData);
        // The count includes the terminating zero, so a success is at least 1 and 0 can only mean
        // failure.
        return answerCount(nameToString(attributes, dwStrType), psz, csz);
    });
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext,
                         DWORD dwType,
                         DWORD dwFlags,
                         void *pvTypePara,
                         LPWSTR pszNameString,
                         DWORD cchNameString)
{
    return guarded<DWORD>(0, [&] {
        const auto block = ContextRegistry::find(pCertContext);
        const auto attributes = attributesOf(block->context(), dwFlags);
        std::wstring text;
        switch (dwType) {
        case CERT_NAME_ATTR_TYPE:
            // Here pvTypePara is the text of an OID; for CERT_NAME_RDN_TYPE below it is an
            // optional pointer to the format flags.
            if (pvTypePara == nullptr) {
                fail(E_INVALIDARG);
            }
            text = firstAttribute(attributes, static_cast<const char *>(pvTypePara));
            break;
        case CERT_NAME_EMAIL_TYPE:
            text = firstAttribute(attributes, "1.2.840.113549.1.9.1");
            break;
        case CERT_NAME_RDN_TYPE:
            text = nameToString(attributes,
                                pvTypePara ? *static_cast<const DWORD *>(pvTypePara)
                                           : CERT_X500_NAME_STR);
            break;
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
            const auto properties = block->properties();
            const auto found = properties.find(CERT_FRIENDLY_NAME_PROP_ID);
            // The friendly name belongs to the certificate itself and says nothing of its issuer,
            // so a query for the issuer takes the simple display name, as does a certificate
            // without a friendly name.
            if (found != properties.end() && (dwFlags & CERT_NAME_ISSUER_FLAG) == 0) {
                text = utf8ToWide(found->second);
                break;
            }
        }
            [[fallthrough]];
        case CERT_NAME_SIMPLE_DISPLAY_TYPE:
            // The order is the preference: the first of these with a text that is not empty wins,
            // and if none has one the name's first attribute is used.
            for (const char *oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
                text = firstAttribute(attributes, oid);
                if (!text.empty()) {
                    break;
                }
            }
            if (text.empty() && !attributes.empty()) {
                text = attributes.front().value;
            }
            break;
        default:
            fail(E_INVALIDARG);
        }
        return answerCount(text, pszNameString, cchNameString);
    });
}
