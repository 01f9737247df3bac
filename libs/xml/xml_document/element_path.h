#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvalen::plugin::xml {

/// One element on the way down to a selected element: its local name and its position
/// among the siblings of that name.
using ElementStep = std::pair<std::wstring, int>;

/// The elements from the one an XPath selects in an XML text (UTF-8 bytes) up to the
/// document element, innermost first; empty when nothing is selected. The text is parsed
/// without DTD or external entities; a text that does not parse or an XPath that cannot be
/// read raises the XML exception of `XmlDocument`.
std::vector<ElementStep> elementPath(const std::string &text, const std::wstring &xpath);

} // namespace orvalen::plugin::xml
