#include "xml/xml_dsign/xades_tsignature.h"

#include "crypto/crypto_core/i_hash.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "xml/xml_dsign/uris.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <locale>
#include <sstream>

namespace orvalen::plugin::xml {

namespace {

// Every element becomes the last child of its parent.
XmlElement addXades(const XmlElement &parent, const wchar_t *name)
{
    return parent.appendChild(name, xadesNamespace.c_str(), xadesPrefix.c_str());
}

XmlElement addDs(const XmlElement &parent, const wchar_t *name, const std::wstring &prefix)
{
    return parent.appendChild(name, dsigNamespace.c_str(), prefix.c_str());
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
    const XmlElement object = addDs(signature, L"Object", ds);
    object.setAttribute(L"xmlns:xades", xadesNamespace);
    const XmlElement qualifying = addXades(object, L"QualifyingProperties");
    const XmlElement signedProperties = addXades(qualifying, L"SignedProperties");
    signedProperties.setAttribute(L"Id", signedPropertiesId);
    const XmlElement signatureProperties = addXades(signedProperties, L"SignedSignatureProperties");

    const auto now = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(
        boost::posix_time::second_clock::universal_time());
    addXades(signatureProperties, L"SigningTime").setText(XadesTsignature::signingTimeText(now));

    const XmlElement signingCertificate = addXades(signatureProperties, L"SigningCertificate");
    const XmlElement cert = addXades(signingCertificate, L"Cert");
    const XmlElement certDigest = addXades(cert, L"CertDigest");
    addDs(certDigest, L"DigestMethod", ds).setAttribute(L"Algorithm", digestMethodUri);
    const std::string der = certificate->encoded();
    std::istringstream derStream(der);
    const auto hash = provider->hash({}, certificate->hashAlgorithm());
    addDs(certDigest, L"DigestValue", ds)
        .setText(utf8ToWide(base64::encode(hash->create(derStream))));

    const XmlElement issuerSerial = addXades(cert, L"IssuerSerial");
    addDs(issuerSerial, L"X509IssuerName", ds).setText(cp1251ToWide(certificate->issuer()));
    addDs(issuerSerial, L"X509SerialNumber", ds)
        .setText(XadesTsignature::serialNumberText(certificate->serialNumber()));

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
    const boost::posix_time::ptime seconds(
        time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
    std::wostringstream out;
    out.imbue(
        std::locale(std::locale::classic(), new boost::posix_time::wtime_facet(L"%Y-%m-%dT%T%Q")));
    out << seconds;
    return out.str();
}

std::wstring XadesTsignature::serialNumberText(const std::string &serialLeastFirst)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(serialLeastFirst.size() * 2);
    for (auto byte = serialLeastFirst.rbegin(); byte != serialLeastFirst.rend(); ++byte) {
        const auto value = static_cast<unsigned char>(*byte);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

} // namespace orvalen::plugin::xml
