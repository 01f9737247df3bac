#include "xml/xml_dsign/made_signature.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>

#include <string_view>

namespace orvalen::plugin::xml {

void MadeSignature::rememberSignature(const XmlElement &signature) const
{
    position_.reset();
    // The same elements, in the same order, as "//*[local-name()='Signature']" selects in
    // the document read back from the output: every element below the document, in document
    // order, whose local name is Signature. The walk stops at the signature.
    const xercesc::DOMNode *top = signature.element()->getOwnerDocument();
    unsigned count = 0;
    const xercesc::DOMNode *node = top->getFirstChild();
    while (node != nullptr) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            const XMLCh *localName = node->getLocalName();
            if (localName != nullptr && std::u16string_view(localName) == u"Signature") {
                ++count;
                if (node == signature.element()) {
                    position_ = count;
                    return;
                }
            }
        }
        if (const xercesc::DOMNode *child = node->getFirstChild()) {
            node = child;
            continue;
        }
        while (node != nullptr && node->getNextSibling() == nullptr) {
            node = node->getParentNode();
            node = node == top ? nullptr : node;
        }
        node = node != nullptr ? node->getNextSibling() : nullptr;
    }
}

} // namespace orvalen::plugin::xml
