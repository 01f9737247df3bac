#pragma once

#include "xml/xml_document/xml_document.h"

#include <ostream>

class XSECC14n20010315;

namespace orvalen::plugin::xml {

// The W3C canonical form of a document, or of one element and everything below it, always
// without comments: Canonical XML 1.1 when `inclusive11`, else Exclusive XML
// Canonicalization when `exclusive`, else Canonical XML 1.0. The UTF-8 bytes are written to
// `out` as they are produced, then `out` is flushed. Failures raise CryptoException: the
// same XML code for an XML error of the system, 30037 for errors of the XML libraries.

void canonicalizeXml(const XmlDocument &document,
                     std::ostream &out,
                     bool inclusive11,
                     bool exclusive);

void canonicalizeXml(const XmlDocument &document,
                     const XmlElement &from,
                     std::ostream &out,
                     bool inclusive11,
                     bool exclusive);

void canonicalizeXmlImpl(XSECC14n20010315 &canonicaliser,
                         std::ostream &out,
                         bool inclusive11,
                         bool exclusive);

} // namespace orvalen::plugin::xml
