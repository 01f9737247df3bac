#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "xml/xml_document/xml_document.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::xml {

/// The XAdES 1.3.2 qualifying properties of a signature being made: a `ds:Object` appended
/// to the `ds:Signature` element, holding the signing time and the signer's certificate
/// (digest and issuer-serial) in `xades:SignedProperties`, and, when a time stamp is wanted,
/// an empty `xades:EncapsulatedTimeStamp` for the XAdES-T step. The whole tree is built by
/// the constructor.
class XadesTsignature final
{
public:
    XadesTsignature(XmlDocument &document,
                    const boost::shared_ptr<crypto::IProvider> &provider,
                    const boost::shared_ptr<crypto::ICertificate> &certificate,
                    const std::wstring &digestMethodUri,
                    const std::wstring &signedPropertiesId,
                    const std::wstring &dsPrefix,
                    const std::wstring &timestampC14nUri,
                    bool withTimestamp,
                    const XmlElement &signature);

    XadesTsignature(const XadesTsignature &) = delete;
    XadesTsignature &operator=(const XadesTsignature &) = delete;

    /// The `xades:SignedProperties` element the signature's second reference points at.
    const XmlElement &signedProperties() const { return signedProperties_; }

    /// The text of `xades:SigningTime`: local wall-clock time at whole seconds, without
    /// fraction or zone ("2024-02-03T09:05:07").
    static std::wstring signingTimeText(const boost::posix_time::ptime &time);

    /// The text of `ds:X509SerialNumber`: the serial (given least significant byte first)
    /// as upper-case hexadecimal, most significant byte first.
    static std::wstring serialNumberText(const std::string &serialLeastFirst);

private:
    XmlElement signedProperties_;
};

} // namespace orvalen::plugin::xml
