/*
 * Puts a time stamp into an XML signature that has already been made. The call operator parses the
 * document, canonicalises the signature's SignatureValue element and requests a token over the
 * result, with the digest algorithm taken from the certificate in KeyInfo. The token's DER then
 * goes, as Base64, into the signature's time stamp element, and the whole document is returned in
 * a new stream. One XPath prefix from `signatureOf` starts all three lookups, so that they address
 * the same signature when its position is known.
 */
#include "xml/xml_dsign/xades_t.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/ssl/engine.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "library_failures.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/canonicalize_xml.h"
#include "xml/xml_dsign/made_signature.h"

#include <boost/throw_exception.hpp>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace orvalen::plugin::ssl::cadest::xmldsig {

namespace {

// Matched by local names, so that any namespace prefix works.
const std::wstring kSignatures = L"//*[local-name()='Signature']";
const std::wstring kSignatureValue = L"/*[local-name()='SignatureValue']";
const std::wstring kCertificate =
    L"/*[local-name()='KeyInfo']/*[local-name()='X509Data']/*[local-name()='X509Certificate']";
// The slot has to be in the document already: it is only filled, and without it `select` throws
// 30036.
const std::wstring kTimeStampSlot =
    L"/*[local-name()='Object']/*[local-name()='QualifyingProperties']"
    L"/*[local-name()='UnsignedProperties']/*[local-name()='UnsignedSignatureProperties']"
    L"/*[local-name()='SignatureTimeStamp']/*[local-name()='EncapsulatedTimeStamp']";

constexpr int kNoElement = 30036;
constexpr int kLibraryFailure = 30037;
constexpr int kNoToken = 50009;

/// The signature to stamp: the one the creator made, which need not be the document's first.
/// For a creator that does not tell, each element is the first match in any signature.
std::wstring signatureOf(const crypto::SignatureFactory::Creator &creator)
{
    // A creator of another type gives null here, not an exception, and is treated like one that
    // knows no position.
    const auto *made = dynamic_cast<const xml::MadeSignature *>(&creator);
    const std::optional<unsigned> position = made ? made->madeSignature() : std::nullopt;
    if (!position) {
        return kSignatures;
    }
    return L"(" + kSignatures + L")[" + std::to_wstring(*position) + L"]";
}

xml::XmlElement select(const xml::XmlDocument &document, const std::wstring &xpath)
{
    const auto element = document.selectElement(xpath);
    if (!element) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoElement));
    }
    return *element;
}

/// Base64 text as XML carries it: line breaks and indentation are not part of the value.
std::string withoutWhiteSpace(std::string text)
{
    // For example, "MIIC\r\n  AQ" becomes "MIICAQ".
    text.erase(std::remove_if(text.begin(),
                              text.end(),
                              [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

/// The DER of the reply's token; no token or a failed encoding is SslException 50009.
std::string tokenDer(::TS_RESP *response)
{
    ::PKCS7 *token = TS_RESP_get_token(response);
    const ssl::BIO bio(BIO_new(BIO_s_mem()));
    if (token == nullptr || bio.handle == nullptr || i2d_PKCS7_bio(bio.handle, token) != 1) {
        BOOST_THROW_EXCEPTION(exception::withLastError(kNoToken));
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.handle, &data);
    if (size <= 0 || data == nullptr) {
        BOOST_THROW_EXCEPTION(exception::withLastError(kNoToken));
    }
    // `data` points into the BIO's own memory, so the bytes are copied before `bio` goes out of
    // scope. The explicit size matters because DER may contain zero bytes.
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::unique_ptr<std::stringstream>
Transformer::operator()(const crypto::SignatureFactory::Creator &creator,
                        std::istream &signature) const
{
    ensureTimeStampUrl(url);
    const ssl::ENGINE engine;
    const std::wstring stamped = signatureOf(creator);

    const xml::XmlDocument document(signature);
    std::string imprinted;
    std::string digestOid;
    // The results leave through the captured strings. The request and the token's encoding stand
    // between the two guarded blocks, so their exceptions, such as 50009, are not converted to
    // 30037 here.
    xml::internal::convertLibraryFailures(kLibraryFailure, "xades-t", [&] {
        const xml::XmlElement value = select(document, stamped + kSignatureValue);
        const xml::XmlElement certificateElement = select(document, stamped + kCertificate);
        ssl::Certificate certificate(
            ssl::Certificate::makeByFormat(withoutWhiteSpace(wideToUtf8(certificateElement.text())),
                                           crypto::ICertificate::Base64));
        digestOid = certificate.hashAlgorithm();
        std::ostringstream canonical;
        // What gets stamped is the canonical form of the element, not the signature bytes its
        // Base64 text stands for.
        xml::canonicalizeXml(document, value, canonical, false, true);
        imprinted = canonical.str();
    });

    const TS_REQ request(makeTspRequest(digestOid, imprinted));
    const TS_RESP response(timeStamp(*this, request.handle));
    const std::string token = base64::encode(tokenDer(response.handle));

    return xml::internal::convertLibraryFailures(kLibraryFailure, "xades-t", [&] {
        // The text is set in the tree that `content` writes out, so this must come first.
        select(document, stamped + kTimeStampSlot).setText(utf8ToWide(token));
        return std::make_unique<std::stringstream>(
            document.content<std::string>(document.encoding()));
    });
}

} // namespace orvalen::plugin::ssl::cadest::xmldsig
