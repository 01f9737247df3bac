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
    // Read in order up to the signature: each getLength would walk the whole document again.
    for (XMLSize_t i = 0; const xercesc::DOMNode *found = signatures->item(i); ++i) {
        if (found == signature.element()) {
            position_ = static_cast<unsigned>(i + 1);
            return;
        }
    }
}

} // namespace orvalen::plugin::xml
