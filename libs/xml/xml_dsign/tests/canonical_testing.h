/*
 * Turns XML text into a parsed document, and a parsed document into the string of its exclusive
 * canonical form.
 */
#pragma once

#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/canonicalize_xml.h"

#include <sstream>
#include <string>

namespace orvalen::plugin::xml::testing {

inline XmlDocument parse(const std::string &text)
{
    // The length has to fit in an unsigned.
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

/// The document's Exclusive XML Canonicalization without comments.
inline std::string exclusiveForm(const XmlDocument &document)
{
    std::ostringstream out;
    canonicalizeXml(document, out, false, true);
    return out.str();
}

} // namespace orvalen::plugin::xml::testing
