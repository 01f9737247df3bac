#pragma once

#include "xml/xml_document/xml_document.h"

#include <string>

namespace orvalen::plugin::xml {

/// The document read again from its Exclusive XML Canonicalization without comments (what
/// `canonicalizeXml(document, out, false, true)` writes), those bytes appended to
/// `canonical`. The canonical form is made whole first and the tree it was made from let go
/// before it is parsed (when the caller holds no other copy of `document`), so the two trees
/// are never held at once. Failures raise what the two steps raise; when the canonicalisation
/// fails, its error is the one raised.
XmlDocument reparseCanonical(XmlDocument document, std::string &canonical);

} // namespace orvalen::plugin::xml
