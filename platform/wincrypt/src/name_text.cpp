/*
 * Turns a DER distinguished name into text in two steps that share a list of NameAttribute
 * records. nameAttributes parses the bytes with OpenSSL and records an OID, a printable value and
 * a group index per attribute. nameToString then joins those records according to the string type
 * and flags, without going back to the DER. The group index carries multi-valued names from the
 * first step to the second, and the text flag tells the second step which values are hex dumps
 * that must stay unquoted.
 */
#include "name_text.h"

#include "api_error.h"
#include "openssl_engine.h"
#include "text.h"

#include <openssl/x509.h>

#include <algorithm>
#include <map>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// Keys are dotted OID text and must match what objectText produces, or nameToString falls back to
// the "OID." form. The map is built on the first call and shared afterwards.
const std::map<std::string, const wchar_t *> &shortNames()
{
    static const std::map<std::string, const wchar_t *> names = {
        {"2.5.4.3", L"CN"},
        {"2.5.4.4", L"SN"},
        {"2.5.4.5", L"SERIALNUMBER"},
        {"2.5.4.6", L"C"},
        {"2.5.4.7", L"L"},
        {"2.5.4.8", L"S"},
        {"2.5.4.9", L"STREET"},
        {"2.5.4.10", L"O"},
        {"2.5.4.11", L"OU"},
        {"2.5.4.12", L"T"},
        {"2.5.4.42", L"G"},
        {"2.5.4.43", L"I"},
        {"1.2.840.113549.1.9.1", L"E"},
        {"0.9.2342.19200300.100.1.25", L"DC"},
        {"1.2.643.3.131.1.1", L"INN"},
        {"1.2.643.100.1", L"OGRN"},
        {"1.2.643.100.3", L"SNILS"},
        {"1.2.643.100.5", L"OGRNIP"},
    };
    return names;
}

bool needsQuotes(const std::wstring &value, bool semicolon)
{
    // The empty test comes first because front() and back() need at least one character. An empty
    // value is therefore written as a pair of quotes.
    if (value.empty() || value.front() == L' ' || value.back() == L' ') {
        return true;
    }
    for (wchar_t c : value) {
        if (c == L',' || c == L'+' || c == L'=' || c == L'"' || c == L'\n' || c == L'<' || c == L'>'
            || c == L'#' || c == L';' || (semicolon && c == L';')) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<NameAttribute> nameAttributes(const BYTE *der, std::size_t size)
{
    std::vector<NameAttribute> result;
    if (der == nullptr || size == 0) {
        return result;
    }
    // d2i_X509_NAME advances the pointer it is given, so it gets a copy.
    const unsigned char *p = der;
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(size));
    if (name == nullptr) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        NameAttribute attribute;
        attribute.oid = objectText(X509_NAME_ENTRY_get_object(entry));
        // OpenSSL gives entries of the same relative distinguished name the same set number, which
        // nameToString uses for grouping.
        attribute.rdn = static_cast<std::size_t>(X509_NAME_ENTRY_set(entry));
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        // A negative length means the value has no text form and no buffer was allocated. On
        // success the buffer belongs to this code and is freed after the copy.
        if (length >= 0) {
            attribute.value = utf8ToWide(
                std::string(reinterpret_cast<char *>(utf8), static_cast<std::size_t>(length)));
            OPENSSL_free(utf8);
        } else {
            // A value of a type that is not text: "#" and the hex of its DER.
            unsigned char *encoded = nullptr;
            // The wrapper borrows the string from the parsed name, so it must not be freed itself;
            // i2d_ASN1_TYPE only reads through it.
            ASN1_TYPE type{};
            type.type = ASN1_STRING_type(data);
            type.value.asn1_string = const_cast<ASN1_STRING *>(data);
            const int size = i2d_ASN1_TYPE(&type, &encoded);
            const std::string bytes = size > 0 ? std::string(reinterpret_cast<char *>(encoded),
                                                             static_cast<std::size_t>(size))
                                               : std::string();
            OPENSSL_free(encoded);
            attribute.value = L"#" + utf8ToWide(toHex(bytes));
            attribute.text = false;
        }
        result.push_back(std::move(attribute));
    }
    X509_NAME_free(name);
    return result;
}

std::wstring nameToString(const std::vector<NameAttribute> &attributes, DWORD strType)
{
    // The low 16 bits select the form of the names, the high bits are flags. With a type that is
    // neither OID nor X.500, just the values are written.
    const DWORD type = strType & 0xFFFF;
    const bool semicolon = (strType & CERT_NAME_STR_SEMICOLON_FLAG) != 0;
    const bool quoting = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
    std::wstring separator = L", ";
    // The semicolon flag wins when the CRLF flag is set as well.
    if (semicolon) {
        separator = L"; ";
    } else if ((strType & CERT_NAME_STR_CRLF_FLAG) != 0) {
        separator = L"\r\n";
    }
    const std::wstring plus = (strType & CERT_NAME_STR_NO_PLUS_FLAG) != 0 ? separator : L" + ";

    // Grouped by relative distinguished name, in encoded order unless reversed.
    std::vector<std::vector<const NameAttribute *>> rdns;
    for (const auto &attribute : attributes) {
        // Compares with the last group only, so attributes of one group must be adjacent in the
        // input. The groups hold pointers into the caller's vector.
        if (rdns.empty() || attribute.rdn != rdns.back().front()->rdn) {
            rdns.emplace_back();
        }
        rdns.back().push_back(&attribute);
    }
    if ((strType & CERT_NAME_STR_REVERSE_FLAG) != 0) {
        // Reverses whole groups and keeps the order inside them: C=X, O=A + OU=B becomes O=A +
        // OU=B, C=X.
        std::reverse(rdns.begin(), rdns.end());
    }
    std::wstring result;
    for (std::size_t r = 0; r < rdns.size(); ++r) {
        if (r != 0) {
            result += separator;
        }
        for (std::size_t a = 0; a < rdns[r].size(); ++a) {
            const NameAttribute &attribute = *rdns[r][a];
            if (a != 0) {
                result += plus;
            }
            if (type == CERT_OID_NAME_STR) {
                result += utf8ToWide(attribute.oid) + L"=";
            } else if (type == CERT_X500_NAME_STR) {
                const auto found = shortNames().find(attribute.oid);
                result += (found != shortNames().end() ? std::wstring(found->second)
                                                       : L"OID." + utf8ToWide(attribute.oid))
                          + L"=";
            }
            // Hex values start with "#", which needsQuotes would match, so the text flag is tested
            // first.
            if (quoting && attribute.text && needsQuotes(attribute.value, semicolon)) {
                std::wstring quoted = L"\"";
                for (wchar_t c : attribute.value) {
                    quoted += c;
                    // A quote inside a quoted value is doubled: a"b becomes "a""b".
                    if (c == L'"') {
                        quoted += L'"';
                    }
                }
                result += quoted + L"\"";
            } else {
                result += attribute.value;
            }
        }
    }
    return result;
}

} // namespace orvalen::plugin::wincrypt::standin
