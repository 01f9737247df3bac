#include "xml/xml_dsign/signer_certificate.h"

#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/uris.h"

#include <boost/make_shared.hpp>

#include <map>
#include <set>
#include <vector>

namespace orvalen::plugin::xml {

namespace {

const char *const subjectKeyIdentifierOid = "2.5.29.14";

// A serial longer than this is no serial a certificate carries (20 octets at most).
constexpr std::size_t longestSerialDigits = 64;

/// One X509Certificate of the X509Data: its text, its DER bytes, and the certificate when
/// the bytes are one.
struct Candidate
{
    std::wstring text;
    std::string der;
    boost::shared_ptr<wincrypt::Certificate> certificate;
};

std::string bytes(const CRYPTOAPI_BLOB &blob)
{
    return blob.pbData != nullptr
               ? std::string(reinterpret_cast<const char *>(blob.pbData), blob.cbData)
               : std::string();
}

std::string decoded(const std::wstring &text)
{
    try {
        return base64::decode(wideToUtf8(withoutXmlSpace(std::wstring_view(text))));
    } catch (const std::exception &) {
        return {};
    }
}

/// Big-endian octets without leading zeros.
std::string trimmed(std::string octets)
{
    const auto first = octets.find_first_not_of('\0');
    return first == std::string::npos ? std::string() : octets.substr(first);
}

/// The serial number a certificate carries, big-endian, without leading zeros.
std::string serialOf(const wincrypt::Certificate &certificate)
{
    std::string serial = bytes(certificate.context()->pCertInfo->SerialNumber);
    return trimmed(std::string(serial.rbegin(), serial.rend()));
}

/// A decimal X509SerialNumber as big-endian octets without leading zeros; none when it is
/// not a plain decimal number.
boost::optional<std::string> serialOf(const std::wstring &decimal)
{
    const std::wstring digits = withoutXmlSpace(std::wstring_view(decimal));
    if (digits.empty() || digits.size() > longestSerialDigits) {
        return boost::none;
    }
    std::vector<unsigned> octets; // big-endian, base 256
    for (const wchar_t digit : digits) {
        if (digit < L'0' || digit > L'9') {
            return boost::none;
        }
        unsigned carry = static_cast<unsigned>(digit - L'0');
        for (auto it = octets.rbegin(); it != octets.rend(); ++it) {
            const unsigned value = *it * 10 + carry;
            *it = value & 0xFF;
            carry = value >> 8;
        }
        while (carry != 0) {
            octets.insert(octets.begin(), carry & 0xFF);
            carry >>= 8;
        }
    }
    return trimmed(std::string(octets.begin(), octets.end()));
}

/// The key identifier of the certificate's subject key identifier extension, if any.
std::string keyIdentifierOf(const wincrypt::Certificate &certificate)
{
    const CERT_INFO *info = certificate.context()->pCertInfo;
    const CERT_EXTENSION *extension =
        wincrypt::CertFindExtension(subjectKeyIdentifierOid, info->cExtension, info->rgExtension);
    if (extension == nullptr) {
        return {};
    }
    // The extension's value is an OCTET STRING of the identifier.
    const std::string value = bytes(extension->Value);
    if (value.size() < 2 || value[0] != 0x04) {
        return {};
    }
    const auto length = static_cast<unsigned char>(value[1]);
    if (length < 0x80 && value.size() == 2u + length) {
        return value.substr(2);
    }
    if (length == 0x81 && value.size() > 3
        && value.size() == 3u + static_cast<unsigned char>(value[2])) {
        return value.substr(3);
    }
    return {};
}

/// What the X509IssuerSerial and X509SKI items of the KeyInfo's X509Data name.
struct Names
{
    std::set<std::string> serials;
    std::set<std::string> keyIdentifiers;

    bool empty() const { return serials.empty() && keyIdentifiers.empty(); }
};

Names namesOf(const XmlElement &keyInfo)
{
    Names names;
    for (const auto &data : keyInfo.children(L"X509Data", dsigNamespace.c_str())) {
        for (const auto &item : data.children(L"X509IssuerSerial", dsigNamespace.c_str())) {
            const auto number = item.child(L"X509SerialNumber", dsigNamespace.c_str());
            if (const auto serial = number ? serialOf(number->text()) : boost::none) {
                names.serials.insert(*serial);
            }
        }
        for (const auto &item : data.children(L"X509SKI", dsigNamespace.c_str())) {
            const std::string identifier = decoded(item.text());
            if (!identifier.empty()) {
                names.keyIdentifiers.insert(identifier);
            }
        }
    }
    return names;
}

/// The one certificate (by its bytes) that the names point at; none when they point at none
/// or at several.
const Candidate *namedByKeyInfo(const std::vector<Candidate> &candidates, const Names &names)
{
    const Candidate *found = nullptr;
    for (const Candidate &candidate : candidates) {
        if (!candidate.certificate) {
            continue;
        }
        const bool hit =
            names.serials.count(serialOf(*candidate.certificate)) != 0
            || names.keyIdentifiers.count(keyIdentifierOf(*candidate.certificate)) != 0;
        if (!hit) {
            continue;
        }
        if (found != nullptr && found->der != candidate.der) {
            return nullptr;
        }
        found = &candidate;
    }
    return found;
}

/// The first certificate that issued none of the others: no other certificate (other bytes)
/// names its subject as its issuer.
const Candidate *chainEnd(const std::vector<Candidate> &candidates)
{
    // The distinct certificates each issuer name is the issuer of, so that a long list is
    // judged in one pass rather than pair by pair.
    std::map<std::string, std::set<std::string>> issued;
    for (const Candidate &candidate : candidates) {
        if (candidate.certificate) {
            issued[bytes(candidate.certificate->context()->pCertInfo->Issuer)].insert(
                candidate.der);
        }
    }
    for (const Candidate &candidate : candidates) {
        if (!candidate.certificate) {
            continue;
        }
        const auto found = issued.find(bytes(candidate.certificate->context()->pCertInfo->Subject));
        const bool issuedOthers =
            found != issued.end()
            && (found->second.size() > 1 || found->second.count(candidate.der) == 0);
        if (!issuedOthers) {
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace

boost::optional<std::wstring> signerCertificate(const XmlElement &signature,
                                                const std::string &named)
{
    const auto keyInfo = signature.child(L"KeyInfo", dsigNamespace.c_str());
    const auto data = keyInfo ? keyInfo->child(L"X509Data", dsigNamespace.c_str()) : boost::none;
    if (!data) {
        return boost::none;
    }
    std::vector<Candidate> candidates;
    for (const auto &item : data->children(L"X509Certificate", dsigNamespace.c_str())) {
        candidates.push_back({item.text(), {}, nullptr});
    }
    if (candidates.size() <= 1) {
        return candidates.empty() ? boost::none : boost::make_optional(candidates.front().text);
    }
    for (Candidate &candidate : candidates) {
        candidate.der = decoded(candidate.text);
        if (!named.empty() && candidate.der == named) {
            return candidate.text;
        }
    }
    for (Candidate &candidate : candidates) {
        if (candidate.der.empty()) {
            continue;
        }
        try {
            candidate.certificate =
                boost::make_shared<wincrypt::Certificate>(candidate.der, crypto::ICertificate::Der);
        } catch (const std::exception &) {
            // Bytes that are no certificate sign nothing; the others still count.
        }
    }
    const Names names = namesOf(*keyInfo);
    if (const Candidate *found = names.empty() ? nullptr : namedByKeyInfo(candidates, names)) {
        return found->text;
    }
    if (const Candidate *found = chainEnd(candidates)) {
        return found->text;
    }
    return candidates.front().text;
}

} // namespace orvalen::plugin::xml
