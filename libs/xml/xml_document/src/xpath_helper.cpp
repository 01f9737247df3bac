#include "xpath_helper.h"

#include <xalanc/DOMSupport/XalanDocumentPrefixResolver.hpp>
#include <xalanc/XPath/NodeRefListBase.hpp>
#include <xalanc/XPath/XObject.hpp>

namespace orvalen::plugin::xml::internal {

XpathHelper::XpathHelper(xercesc::DOMDocument *document)
    : liaison_(xalanc::XalanMemMgrs::getDefaultXercesMemMgr())
    , support_(liaison_)
    , evaluator_(xalanc::XalanMemMgrs::getDefaultXercesMemMgr())
    , wrapper_(
          liaison_.mapDocumentToWrapper(liaison_.createDocument(document, false, false, false)))
{}

XpathHelper::~XpathHelper() = default;

xercesc::DOMElement *XpathHelper::evaluate(const std::u16string &expression,
                                           const xercesc::DOMNode *context)
{
    xalanc::XalanNode *start = context ? wrapper_->mapNode(context) : wrapper_;
    const xalanc::XalanDocumentPrefixResolver resolver(
        wrapper_,
        xalanc::XalanDOMString(xalanc::XalanMemMgrs::getDefaultXercesMemMgr()),
        xalanc::XalanMemMgrs::getDefaultXercesMemMgr());
    const xalanc::XObjectPtr result =
        evaluator_.evaluate(support_, start, expression.c_str(), resolver);
    if (result.null()
        || (result->getType() != xalanc::XObject::eTypeNodeSet
            && result->getType() != xalanc::XObject::eTypeNodeSetNodeProxy)) {
        return nullptr;
    }
    const xalanc::NodeRefListBase &nodes = result->nodeset();
    for (xalanc::NodeRefListBase::size_type i = 0; i < nodes.getLength(); ++i) {
        const xercesc::DOMNode *node = wrapper_->mapNode(nodes.item(i));
        if (node && node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            return const_cast<xercesc::DOMElement *>(
                static_cast<const xercesc::DOMElement *>(node));
        }
    }
    return nullptr;
}

} // namespace orvalen::plugin::xml::internal
