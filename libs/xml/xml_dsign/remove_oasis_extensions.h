#pragma once

#include "xml/xml_document/xml_document.h"

#include <boost/optional.hpp>

#include <vector>

namespace orvalen::plugin::xml {

/// Rewrites a SOAP 1.1 message signed after OASIS WS-Security in place, so that
/// XML-Security-C finds the signer's certificate: in each signature of a `wsse:Security`
/// header, a `ds:KeyInfo` whose `wsse:SecurityTokenReference` points at a
/// `wsse:BinarySecurityToken` of that header (same "#" + wsu:Id and ValueType) gets the token's
/// certificate as `dsig:X509Data/dsig:X509Certificate` in place of the reference. A
/// reference or token without its attributes raises XmlException 31001; changes made before
/// stay.
void removeOasisExtensions(XmlDocument &document);

/// The document element's first child Header in the SOAP 1.1 envelope namespace.
boost::optional<XmlElement> soapHeader(XmlDocument &document);

/// The rewrite of one signature against the tokens of its Security header.
void rewriteTokenReferences(const XmlElement &signature, const std::vector<XmlElement> &tokens);

} // namespace orvalen::plugin::xml
