#pragma once

#include "xml/xml_document/xml_document.h"

#include <istream>
#include <optional>
#include <ostream>

namespace orvalen::plugin::xml::internal {

/// Writes the Exclusive XML Canonicalization without comments of the whole document read
/// from `input` into `out` straight from the parser's events, with no tree built: the bytes
/// `canonicalizeXml(document, out, false, true)` writes for the tree the project's parser
/// makes of the same input. Gives the encoding the XML declaration names; gives none when
/// the form cannot be made this way: the input does not parse without a report, it passes
/// the parser's limits, it is not XML 1.0, it refers to an entity, or it has what the
/// library writes by rules of its own (see `CanonicalWriter::matchesLibrary`). Then what was written must be dropped; the document read as a
/// tree gives the form, or the parser's own error. A failed write of `out` is raised as the
/// stream raises it.
std::optional<XmlDocument::Encoding> writeStreamedExclusiveForm(std::istream &input,
                                                                std::ostream &out);

} // namespace orvalen::plugin::xml::internal
