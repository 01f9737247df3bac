/*
 * Builds the XAdES properties inside an existing signature element and turns a time and a serial
 * number into the text they need. The constructor does its work by calling signedPropertiesOf in
 * the initialiser and keeps the SignedProperties element it returns. The tree grows from the top
 * down: an element is attached to its parent before its own content is set, so the order of the
 * calls is the order in the document. Of the data handled here, only the encoded certificate is
 * digested, and nothing is signed.
 */
#include "xml/xml_dsign/xades_tsignature.h"

#include "crypto/crypto_core/i_hash.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "xml/xml_dsign/uris.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <locale>
#include <sstream>
#include <vector>

namespace orvalen::plugin::xml {

namespace {

// Every element becomes the last child of its parent.
XmlElement addXades(const XmlElement &parent, const wchar_t *name)
{
    return parent.appendChild(name, xadesNamespace.c_str(), xadesPrefix.c_str());
}

// The caller chooses the prefix for the signature namespace, while addXades uses one fixed prefix;
// a Cert built here therefore mixes both kinds of children.
XmlElement addDs(const XmlElement &parent, const wchar_t *name, const std::wstring &prefix)
{
    return parent.appendChild(name, dsigNamespace.c_str(), prefix.c_str());
}

const wchar_t *const xmlnsNamespace = L"http://www.w3.org/2000/xmlns/";

/// The digest that the DigestMethod names; the certificate's own for a URI not known here.
std::string digestOid(const std::wstring &digestMethodUri, crypto::ICertificate &certificate)
{
    if (digestMethodUri == gost2012_256DigestUri) {
        return "1.2.643.7.1.1.2.2";
    }
    if (digestMethodUri == gost2012_512DigestUri) {
        return "1.2.643.7.1.1.2.3";
    }
    // Two URIs name the same digest here, so both lead to one OID.
    if (digestMethodUri == gost94DigestUri || digestMethodUri == gost94DigestMoreUri) {
        return "1.2.643.2.2.9";
    }
    return certificate.hashAlgorithm();
}

XmlElement signedPropertiesOf(const XmlElement &signature,
                              const boost::shared_ptr<crypto::IProvider> &provider,
                              const boost::shared_ptr<crypto::ICertificate> &certificate,
                              const std::wstring &digestMethodUri,
                              const std::wstring &signedPropertiesId,
                              const std::wstring &ds,
                              const std::wstring &timestampC14nUri,
                              bool withTimestamp)
{
    // The properties point at their signature, which gets an Id for it.
    std::wstring signatureId = signature.findAttribute(L"Id").value_or(std::wstring());
    // An Id that the signature already has is kept, since other parts of the document may point at
    // it. A missing or empty one is derived: for the properties Id "p1" the signature becomes
    // "sig-p1" and the Target below "#sig-p1".
    if (signatureId.empty()) {
        signatureId = L"sig-" + signedPropertiesId;
        signature.setAttribute(L"Id", signatureId);
    }
    const XmlElement object = addDs(signature, L"Object", ds);
    // A namespace declaration, not a plain attribute: the canonical form of the fresh tree
    // is then the one a reader of the document computes.
    object.setAttribute(L"xades", xadesNamespace, xmlnsNamespace, L"xmlns");
    const XmlElement qualifying = addXades(object, L"QualifyingProperties");
    qualifying.setAttribute(L"Target", L"#" + signatureId);
    const XmlElement signedProperties = addXades(qualifying, L"SignedProperties");
    signedProperties.setAttribute(L"Id", signedPropertiesId);
    const XmlElement signatureProperties = addXades(signedProperties, L"SignedSignatureProperties");

    // The clock gives whole seconds in UTC, which are then shifted by the time zone rules of the C
    // library, so the written time depends on the zone set on the machine.
    const auto now = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(
        boost::posix_time::second_clock::universal_time());
    addXades(signatureProperties, L"SigningTime").setText(XadesTsignature::signingTimeText(now));

    const XmlElement signingCertificate = addXades(signatureProperties, L"SigningCertificate");
    const XmlElement cert = addXades(signingCertificate, L"Cert");
    const XmlElement certDigest = addXades(cert, L"CertDigest");
    addDs(certDigest, L"DigestMethod", ds).setAttribute(L"Algorithm", digestMethodUri);
    const std::string der = certificate->encoded();
    std::istringstream derStream(der);
    // The digest covers the certificate's encoded bytes as they stand. The algorithm is picked
    // from the same URI that was just written into DigestMethod, so that the two agree for the
    // URIs digestOid knows.
    const auto hash = provider->hash({}, digestOid(digestMethodUri, *certificate));
    addDs(certDigest, L"DigestValue", ds)
        .setText(utf8ToWide(base64::encode(hash->create(derStream))));

    const XmlElement issuerSerial = addXades(cert, L"IssuerSerial");
    // The issuer arrives as single-byte CP1251 text and has to be decoded before it enters the
    // tree, or Cyrillic names would be garbled.
    addDs(issuerSerial, L"X509IssuerName", ds).setText(cp1251ToWide(certificate->issuer()));
    addDs(issuerSerial, L"X509SerialNumber", ds)
        .setText(XadesTsignature::serialNumberText(certificate->serialNumber()));

    // Only the frame of the timestamp is made, with its value left empty. It sits beside
    // SignedProperties, not inside, so filling it in later leaves that element's content
    // unchanged.
    if (withTimestamp) {
        const XmlElement unsignedProperties = addXades(qualifying, L"UnsignedProperties");
        const XmlElement unsignedSignature =
            addXades(unsignedProperties, L"UnsignedSignatureProperties");
        const XmlElement timestamp = addXades(unsignedSignature, L"SignatureTimeStamp");
        addDs(timestamp, L"CanonicalizationMethod", ds)
            .setAttribute(L"Algorithm", timestampC14nUri);
        addXades(timestamp, L"EncapsulatedTimeStamp");
    }
    return signedProperties;
}

} // namespace

// All the work happens in this initialiser. If a step throws, no object comes into being, and
// nothing here takes back the elements already appended to the signature.
XadesTsignature::XadesTsignature(XmlDocument &,
                                 const boost::shared_ptr<crypto::IProvider> &provider,
                                 const boost::shared_ptr<crypto::ICertificate> &certificate,
                                 const std::wstring &digestMethodUri,
                                 const std::wstring &signedPropertiesId,
                                 const std::wstring &dsPrefix,
                                 const std::wstring &timestampC14nUri,
                                 bool withTimestamp,
                                 const XmlElement &signature)
    : signedProperties_(signedPropertiesOf(signature,
                                           provider,
                                           certificate,
                                           digestMethodUri,
                                           signedPropertiesId,
                                           dsPrefix,
                                           timestampC14nUri,
                                           withTimestamp))
{}

std::wstring XadesTsignature::signingTimeText(const boost::posix_time::ptime &time)
{
    // Rebuilding the time from whole seconds of the day cuts off a fraction without rounding:
    // 14:07:09.9 becomes 14:07:09.
    const boost::posix_time::ptime seconds(
        time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
    std::wostringstream out;
    // The locale takes ownership of the facet, so the bare new needs no delete. A ptime carries no
    // zone, so %Q adds nothing and the text reads like 2024-03-05T14:07:09.
    out.imbue(
        std::locale(std::locale::classic(), new boost::posix_time::wtime_facet(L"%Y-%m-%dT%T%Q")));
    out << seconds;
    return out.str();
}

// Divides the number by ten again and again, collecting remainders as digits from the last to the
// first. The bytes 2C 01 become 01 2C, that is 300; the passes leave 30, 3 and 0 with remainders
// 0, 0 and 3, and "003" is reversed to "300".
std::wstring XadesTsignature::serialNumberText(const std::string &serialLeastFirst)
{
    // The serial as the unsigned decimal number its bytes make, most significant first.
    std::vector<unsigned char> number(serialLeastFirst.rbegin(), serialLeastFirst.rend());
    std::wstring digits;
    auto begin = number.begin();
    // Leading zero bytes are skipped here and after each division. The outer loop ends when
    // nothing but zeros is left, so it relies on this.
    while (begin != number.end() && *begin == 0) {
        ++begin;
    }
    while (begin != number.end()) {
        unsigned remainder = 0;
        for (auto byte = begin; byte != number.end(); ++byte) {
            // The remainder is at most 9, so value is at most 9 * 256 + 255 = 2559 and its tenth,
            // 255, still fits the byte.
            const unsigned value = remainder * 256 + *byte;
            *byte = static_cast<unsigned char>(value / 10);
            remainder = value % 10;
        }
        digits += static_cast<wchar_t>(L'0' + remainder);
        while (begin != number.end() && *begin == 0) {
            ++begin;
        }
    }
    // An empty serial or one of zero bytes gives no digits above, and is written as "0".
    if (digits.empty()) {
        digits = L"0";
    }
    return std::wstring(digits.rbegin(), digits.rend());
}

} // namespace orvalen::plugin::xml
