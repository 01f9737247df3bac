/*
 * Builds a public key from a certificate given as base64 text, by decoding it to DER and loading
 * that as a certificate.
 */
#include "xml/xml_dsign/certificate_key.h"

#include "crypto/wincrypt/certificate.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_string.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::xml {

namespace {

boost::shared_ptr<crypto::ICertificate> fromBase64(const wchar_t *text)
{
    // Line breaks and other XML white space are removed before decoding. A null pointer is read as
    // empty text.
    const std::string der = base64::decode(wideToUtf8(withoutXmlSpace(std::wstring_view(text ? text : L""))));
    return boost::make_shared<wincrypt::Certificate>(der, crypto::ICertificate::Der);
}

} // namespace

PublicKey::PublicKey(const wchar_t *base64Certificate)
    : CertificateKey(fromBase64(base64Certificate))
{}

} // namespace orvalen::plugin::xml
