/*
 * Parses the text into a document of its own, selects one element and climbs its parents, turning
 * each into a step.
 */
#include "xml/xml_document/element_path.h"

#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_platform_guard.h"

namespace orvalen::plugin::xml {

std::vector<ElementStep> elementPath(const std::string &text, const std::wstring &xpath)
{
    std::vector<ElementStep> steps;
    const XmlPlatformGuard guard;
    const XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
    auto element = document.selectElement(xpath);
    while (element) {
        // The step holds copies, so it outlasts the document, which ends with this call.
        steps.emplace_back(element->localName(), static_cast<int>(element->index(false)));
        element = element->parent();
    }
    return steps;
}

} // namespace orvalen::plugin::xml
