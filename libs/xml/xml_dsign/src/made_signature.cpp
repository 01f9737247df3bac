#include "xml/xml_dsign/made_signature.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>

namespace orvalen::plugin::xml {

void MadeSignature::rememberSignature(const XmlElement &signature) const
{
    position_.reset();
    // The same elements, in the same order, as "//*[local-name()='Signature']" selects in
    // the document read back from the output.
    const xercesc::DOMNodeList *signatures =
        signature.element()->getOwnerDocument()->getElementsByTagNameNS(u"*", u"Signature");
    for (XMLSize_t i = 0; i < signatures->getLength(); ++i) {
        if (signatures->item(i) == signature.element()) {
            position_ = static_cast<unsigned>(i + 1);
            return;
        }
    }
}

} // namespace orvalen::plugin::xml
