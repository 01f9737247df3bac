#pragma once

#include "xml/xml_document/xml_document.h"

#include <string>

namespace orvalen::plugin::xml {

/// The document read again from its Exclusive XML Canonicalization without comments (what
/// `canonicalizeXml(document, out, false, true)` writes), those bytes appended to
/// `canonical`. The canonical form is parsed while it is being written, on a second thread,
/// so both trees are held at once. Failures raise what the two steps raise; when the
/// canonicalisation fails, its error is the one raised, not the parser's.
XmlDocument reparseCanonical(const XmlDocument &document, std::string &canonical);

} // namespace orvalen::plugin::xml
