/*
 * Wraps Xerces DOM elements for callers that work in wide strings: arguments are converted to
 * UTF-16 on the way in and results back on the way out. A wrapper holds a bare node pointer, so
 * two wrappers of one node see the same tree and each other's edits, and the node's document must
 * outlive them. The editing methods are const because constness covers the pointer, not the tree.
 * Searches hand back new wrappers, or boost::none when nothing matches. The one piece of state
 * besides the pointer is the position that index() remembers.
 */
#include "xml/xml_document/xml_element.h"

#include "shared/encoding.h"
#include "shared/exception.h"
#include "xml/xml_document/xml_category.h"
#include "xml/xml_document/xml_error.h"
#include "xml/xml_document/xml_string.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/XMLString.hpp>

#include <algorithm>
#include <string_view>

namespace orvalen::plugin::xml {

namespace {

// A null pointer becomes an empty string, because building a wstring_view from null is undefined.
// The call is qualified because a plain toXml here would find this function alone and never reach
// the wstring_view overload.
std::u16string toXml(const wchar_t *text)
{
    return text ? xml::toXml(std::wstring_view(text)) : std::u16string();
}

// A null pointer stays null, so optional arguments keep their "absent" meaning in Xerces.
class OptionalXml
{
public:
    // Presence is recorded separately because text_ is empty both for a null argument and for an
    // empty one.
    explicit OptionalXml(const wchar_t *text)
        : present_(text != nullptr)
        , text_(toXml(text))
    {}

    // The pointer leads into text_, so it is valid only while this object lives; keep the object
    // in a named variable across the Xerces call.
    const XMLCh *get() const { return present_ ? text_.c_str() : nullptr; }

    bool present() const { return present_; }

private:
    bool present_;
    std::u16string text_;
};

// Treats null and the empty string alike as "not given".
bool hasText(const wchar_t *text)
{
    return text && *text;
}

// Adds the colon unconditionally, so the caller must check first that the prefix has text: "r" and
// "item" give "r:item", but an empty prefix would give ":item".
std::u16string qualified(const wchar_t *prefix, const wchar_t *localName)
{
    return toXml(prefix) + u':' + toXml(localName);
}

} // namespace

// Takes no ownership: in Xerces a node belongs to its document and goes when the document is
// released. The pointer must not be null for calls such as localName(), which use it unchecked.
XmlElement::XmlElement(xercesc::DOMElement *element)
    : element_(element)
{}

// By the DOM rules a child that already has a parent is moved here, not copied, and a node made by
// another document makes Xerces throw a DOMException.
void XmlElement::appendChild(const XmlElement &child) const
{
    element_->appendChild(child.element_);
}

XmlElement XmlElement::appendChild(const wchar_t *localName,
                                   const wchar_t *namespaceURI,
                                   const wchar_t *prefix) const
{
    // A DOM node can be inserted only into the document that created it, so the new element is
    // made by this element's own document.
    xercesc::DOMDocument *document = element_->getOwnerDocument();
    xercesc::DOMElement *created = nullptr;
    // A null or empty namespace takes the plain createElement path, and the prefix is then
    // ignored.
    if (hasText(namespaceURI)) {
        // Without a prefix the element is made in the namespace under its plain name; the
        // serialiser declares the namespace.
        const std::u16string ns = toXml(namespaceURI);
        const std::u16string name =
            hasText(prefix) ? qualified(prefix, localName) : toXml(localName);
        created = document->createElementNS(ns.c_str(), name.c_str());
    } else {
        created = document->createElement(toXml(localName).c_str());
    }
    element_->appendChild(created);
    return XmlElement(created);
}

// The argument must be a direct child, otherwise Xerces throws a DOMException. Removal only
// detaches the node: the wrapper stays usable and the node can be appended again.
void XmlElement::removeChild(const XmlElement &child) const
{
    element_->removeChild(child.element_);
}

// Collects the element children in document order, passing over text, comments and instructions.
// The result is a snapshot, so the caller may edit the tree while going through it.
std::vector<XmlElement> XmlElement::children() const
{
    std::vector<XmlElement> result;
    for (xercesc::DOMElement *child = element_->getFirstElementChild(); child;
         child = child->getNextElementSibling()) {
        result.emplace_back(child);
    }
    return result;
}

std::vector<XmlElement> XmlElement::children(const wchar_t *localName,
                                             const wchar_t *namespaceURI) const
{
    // A null namespace is passed on as null, the DOM's way to ask for elements in no namespace;
    // "*" matches any namespace or any name.
    const OptionalXml ns(namespaceURI);
    const std::u16string name = toXml(localName);
    const xercesc::DOMNodeList *nodes = element_->getElementsByTagNameNS(ns.get(), name.c_str());
    std::vector<XmlElement> result;
    for (XMLSize_t i = 0; i < nodes->getLength(); ++i) {
        xercesc::DOMNode *node = nodes->item(i);
        // getElementsByTagNameNS returns matching descendants at every depth, so the parent check
        // keeps the direct children. For <a><b><b/></b></a>, asking a for b finds two nodes and
        // keeps the outer one.
        if (node->getParentNode() == element_
            && node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            result.emplace_back(static_cast<xercesc::DOMElement *>(node));
        }
    }
    return result;
}

boost::optional<XmlElement> XmlElement::child(const wchar_t *localName,
                                              const wchar_t *namespaceURI) const
{
    // The same selection as `children`, stopping at the first match.
    const OptionalXml ns(namespaceURI);
    const std::u16string name = toXml(localName);
    const xercesc::DOMNodeList *nodes = element_->getElementsByTagNameNS(ns.get(), name.c_str());
    for (XMLSize_t i = 0; i < nodes->getLength(); ++i) {
        xercesc::DOMNode *node = nodes->item(i);
        if (node->getParentNode() == element_
            && node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            return XmlElement(static_cast<xercesc::DOMElement *>(node));
        }
    }
    return boost::none;
}

// The parent of the root element is the document node, which is not an element, so the root gives
// none, as does a detached element.
boost::optional<XmlElement> XmlElement::parent() const
{
    xercesc::DOMNode *node = element_->getParentNode();
    if (!node || node->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) {
        return boost::none;
    }
    return XmlElement(static_cast<xercesc::DOMElement *>(node));
}

// Gives the 1-based place among siblings with the same namespace and local name, as a position in
// an XPath step counts. Among r:item, r:item, o:item, r:item the last one gets 3, since o:item is
// not counted. The answer is remembered in this wrapper, so after siblings are added, removed or
// moved the caller must pass refresh to get the new place.
unsigned XmlElement::index(bool refresh) const
{
    if (positionKnown_ && !refresh) {
        return position_;
    }
    // The value is set before the search so that an element without a parent element, such as the
    // root, answers 1.
    position_ = 1;
    positionKnown_ = true;
    if (const auto up = parent()) {
        const XMLCh *ownNamespace = element_->getNamespaceURI();
        const XMLCh *ownName = element_->getLocalName();
        unsigned place = 0;
        for (xercesc::DOMElement *sibling = up->element_->getFirstElementChild(); sibling;
             sibling = sibling->getNextElementSibling()) {
            if (xercesc::XMLString::equals(sibling->getNamespaceURI(), ownNamespace)
                && xercesc::XMLString::equals(sibling->getLocalName(), ownName)) {
                ++place;
                if (sibling == element_) {
                    position_ = place;
                    break;
                }
            }
        }
    }
    return position_;
}

std::wstring XmlElement::localName() const
{
    return fromXml(element_->getLocalName());
}

std::wstring XmlElement::namespaceURI() const
{
    return fromXml(element_->getNamespaceURI());
}

std::wstring XmlElement::qualifiedName() const
{
    return fromXml(element_->getNodeName());
}

// Joins the text of all descendants, not just the element's own: <a>x<b>y</b></a> gives "xy".
// Comments and instructions are left out.
std::wstring XmlElement::text() const
{
    return fromXml(element_->getTextContent());
}

// Replaces everything inside the element, child elements included, so wrappers of former children
// then refer to detached nodes.
void XmlElement::setText(const std::wstring &text) const
{
    element_->setTextContent(xml::toXml(text).c_str());
}

boost::optional<std::wstring> XmlElement::findAttribute(const wchar_t *name,
                                                        const wchar_t *namespaceURI) const
{
    const std::u16string attributeName = toXml(name);
    // Only a null namespace selects the lookup by the name as written, prefix included; with a
    // namespace the name must be the local one.
    if (namespaceURI) {
        const std::u16string ns = toXml(namespaceURI);
        // Xerces returns an empty string for a missing attribute, so presence is asked first to
        // tell a missing attribute from an empty one.
        if (!element_->hasAttributeNS(ns.c_str(), attributeName.c_str())) {
            return boost::none;
        }
        return fromXml(element_->getAttributeNS(ns.c_str(), attributeName.c_str()));
    }
    if (!element_->hasAttribute(attributeName.c_str())) {
        return boost::none;
    }
    return fromXml(element_->getAttribute(attributeName.c_str()));
}

// The required form of findAttribute: a missing attribute is an error here, while an empty value
// is returned as it is.
template <>
std::wstring XmlElement::attribute<std::wstring>(const wchar_t *name,
                                                 const wchar_t *namespaceURI) const
{
    if (auto value = findAttribute(name, namespaceURI)) {
        return std::move(*value);
    }
    // The element and attribute names are attached before the throw so that the handler can read
    // them. They differ in encoding: the element name is UTF-8, the attribute name windows-1251.
    const exception::XmlException error(makeXmlError(NoAttribute));
    attachTagElementName(error, wideToUtf8(qualifiedName()));
    attachTagAttributeName(error,
                           wideToCp1251(name ? std::wstring_view(name) : std::wstring_view()));
    XML_THROW(error);
}

// Sets or replaces the attribute. Without a namespace the name is used as given and the prefix is
// ignored; a prefix passed along with a namespace is used as it stands, and no declaration is
// added for it here.
void XmlElement::setAttribute(const wchar_t *name,
                              const std::wstring &value,
                              const wchar_t *namespaceURI,
                              const wchar_t *prefix) const
{
    const std::u16string text = xml::toXml(value);
    if (hasText(namespaceURI)) {
        const std::u16string ns = toXml(namespaceURI);
        std::u16string attributePrefix = toXml(prefix);
        if (attributePrefix.empty()) {
            // An attribute takes a namespace only through a prefix: the one in scope for
            // it, else a fresh one declared here.
            if (const XMLCh *inScope = element_->lookupPrefix(ns.c_str())) {
                attributePrefix = inScope;
            } else {
                // Tries ns1, ns2 and so on until one is bound to nothing in scope, so a binding
                // made further up is not overridden. If ns1 already stands for another namespace,
                // ns2 is taken.
                for (unsigned n = 1; attributePrefix.empty(); ++n) {
                    const std::u16string candidate = u"ns" + toXml(std::to_wstring(n).c_str());
                    if (!element_->lookupNamespaceURI(candidate.c_str())) {
                        attributePrefix = candidate;
                    }
                }
                // The declaration goes on this element, so a later call for the same namespace
                // here or below finds the prefix through lookupPrefix instead of making another.
                element_->setAttributeNS(u"http://www.w3.org/2000/xmlns/",
                                         (u"xmlns:" + attributePrefix).c_str(),
                                         ns.c_str());
            }
        }
        const std::u16string qualifiedName = attributePrefix + u':' + toXml(name);
        element_->setAttributeNS(ns.c_str(), qualifiedName.c_str(), text.c_str());
    } else {
        element_->setAttribute(toXml(name).c_str(), text.c_str());
    }
}

// Returns the first match in document order, starting with this element itself. The attribute is
// matched by its name as written, without regard to namespaces.
boost::optional<XmlElement> XmlElement::findByAttribute(const wchar_t *name,
                                                        const std::wstring &value) const
{
    // Pre-order walk without recursion, so deep documents cannot exhaust the stack.
    const std::u16string attributeName = toXml(name);
    const std::u16string wanted = xml::toXml(value);
    xercesc::DOMElement *node = element_;
    while (node) {
        if (node->hasAttribute(attributeName.c_str())
            && wanted == node->getAttribute(attributeName.c_str())) {
            return XmlElement(node);
        }
        if (xercesc::DOMElement *first = node->getFirstElementChild()) {
            node = first;
            continue;
        }
        // With no children left to enter, climbs until some ancestor has a next sibling. It stops
        // at the starting element, so the walk never leaves the subtree; reaching that element
        // again means everything was visited.
        while (node && node != element_ && !node->getNextElementSibling()) {
            node = static_cast<xercesc::DOMElement *>(node->getParentNode());
        }
        node = node && node != element_ ? node->getNextElementSibling() : nullptr;
    }
    return boost::none;
}

// True for descendants at any depth but not for the element itself, since the walk starts at the
// parent of `other`. A wrapper holding null gives false.
bool XmlElement::contains(const XmlElement &other) const
{
    // An ancestor walk from `other` answers the same question as a descent over the
    // children, without visiting the whole subtree.
    for (xercesc::DOMNode *node = other.element_ ? other.element_->getParentNode() : nullptr; node;
         node = node->getParentNode()) {
        if (node == element_) {
            return true;
        }
    }
    return false;
}

} // namespace orvalen::plugin::xml
