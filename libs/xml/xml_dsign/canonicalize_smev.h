#pragma once

#include "xml/xml_document/xml_document.h"

#include <ostream>

namespace orvalen::plugin::xml {

/// Writes the whole document in the SMEV normal form (`XSECCanonSMEV`) to `out`, pulled in
/// chunks of at most 1024 bytes, then flushes `out`. The document's prefixes are renamed on
/// the way. Failures raise CryptoException 30037: an element in no namespace is named, an
/// error of the XML libraries carries their message.
void canonicalizeSmev(const XmlDocument &document, std::ostream &out);

} // namespace orvalen::plugin::xml
