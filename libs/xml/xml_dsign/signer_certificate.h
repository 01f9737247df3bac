#pragma once

#include "xml/xml_document/xml_element.h"

#include <boost/optional.hpp>

#include <string>

namespace orvalen::plugin::xml {

/// The X509Certificate text of the certificate that made the signature, among those of the
/// first X509Data of its KeyInfo, which may hold the signer's chain in any order: the
/// certificate `named` (DER bytes; empty for none) when it is one of them; else the one that
/// the X509IssuerSerial and X509SKI items of that KeyInfo name; else the one that issued none
/// of the others, the end of the chain; else the first. None when the KeyInfo has no
/// X509Data or its first X509Data holds no certificate.
boost::optional<std::wstring> signerCertificate(const XmlElement &signature,
                                                const std::string &named);

} // namespace orvalen::plugin::xml
