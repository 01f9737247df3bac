/*
 * Replaces a signature's reference to a security token with the token's own text, placed in an
 * X509Certificate inside X509Data. Starting from the SOAP header, it goes through the Security
 * elements, gathers the BinarySecurityToken elements of each, and hands them to the rewriting step
 * with each Signature found there. The document is changed in place, and the token elements
 * themselves stay.
 */
#include "xml/xml_dsign/remove_oasis_extensions.h"

#include "xml/xml_dsign/uris.h"

namespace orvalen::plugin::xml {

void removeOasisExtensions(XmlDocument &document)
{
    const auto header = soapHeader(document);
    if (!header) {
        return;
    }
    for (const auto &security : header->children(L"Security", wsseNamespace.c_str())) {
        // Gathered per Security element, so a reference to a token under another Security element
        // finds no match and is left as it is.
        const auto tokens = security.children(L"BinarySecurityToken", wsseNamespace.c_str());
        for (const auto &signature : security.children(L"Signature", dsigNamespace.c_str())) {
            rewriteTokenReferences(signature, tokens);
        }
    }
}

boost::optional<XmlElement> soapHeader(XmlDocument &document)
{
    return document.root().child(L"Header", soapNamespace.c_str());
}

void rewriteTokenReferences(const XmlElement &signature, const std::vector<XmlElement> &tokens)
{
    for (const auto &keyInfo : signature.children(L"KeyInfo", dsigNamespace.c_str())) {
        const auto holder = keyInfo.child(L"SecurityTokenReference", wsseNamespace.c_str());
        if (!holder) {
            continue;
        }
        const auto reference = holder->child(L"Reference", wsseNamespace.c_str());
        if (!reference) {
            continue;
        }
        const auto uri = reference->attribute<std::wstring>(L"URI");
        const auto valueType = reference->attribute<std::wstring>(L"ValueType");
        for (const auto &token : tokens) {
            const auto id = token.attribute<std::wstring>(L"Id", wsuNamespace.c_str());
            const auto tokenType = token.attribute<std::wstring>(L"ValueType");
            // Both conditions must hold: the URI "#X1" matches a token whose wsu Id is "X1" only
            // if the two ValueType values are equal as well. Without a match, KeyInfo keeps its
            // reference.
            if (uri == L"#" + id && tokenType == valueType) {
                keyInfo.removeChild(*holder);
                const auto data = keyInfo.appendChild(L"X509Data", dsigNamespace.c_str(), L"dsig");
                const auto certificate =
                    data.appendChild(L"X509Certificate", dsigNamespace.c_str(), L"dsig");
                certificate.setText(token.text());
                // One token per KeyInfo: the reference is gone once it is rewritten.
                break;
            }
        }
    }
}

} // namespace orvalen::plugin::xml
