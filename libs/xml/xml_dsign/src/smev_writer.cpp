/*
 * Holds two walks over a DOM tree, both without recursion and both starting at the element topOf
 * picks. matchesReadForm writes nothing: it judges whether the tree would keep its namespaces and
 * characters when written and parsed again, tracking the declarations in a Scope. SmevWriter::read
 * produces bytes on demand: Impl moves one node at a time and feeds SmevForm until enough bytes
 * are ready. Reading does not run the check. Both walks hold pointers into the tree, so it must
 * stay unchanged meanwhile.
 */
#include "smev_writer.h"

#include "smev_form.h"

#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMProcessingInstruction.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace orvalen::plugin::xml::internal {

namespace {

const XMLCh noText[] = {0};
const XMLCh xmlPrefix[] = u"xml";
const XMLCh xmlnsPrefix[] = u"xmlns";
const XMLCh version10[] = u"1.0";

const XMLCh *orEmpty(const XMLCh *text)
{
    return text != nullptr ? text : noText;
}

bool same(const XMLCh *a, const XMLCh *b)
{
    return a == b || xercesc::XMLString::equals(orEmpty(a), orEmpty(b));
}

/// The element the walk begins with: the start element, or the document's element.
const xercesc::DOMNode *topOf(const xercesc::DOMNode *start)
{
    if (start->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE) {
        return static_cast<const xercesc::DOMDocument *>(start)->getDocumentElement();
    }
    // Any other node type gives null, as does a document without an element; matchesReadForm then
    // answers false and read yields no bytes.
    return start->getNodeType() == xercesc::DOMNode::ELEMENT_NODE ? start : nullptr;
}

/// Whether the text holds only characters XML 1.0 allows, surrogates in pairs.
bool allowedText(const XMLCh *text)
{
    for (const XMLCh *at = orEmpty(text); *at != 0; ++at) {
        const XMLCh unit = *at;
        if (unit < 0x20) {
            if (unit != '\t' && unit != '\n' && unit != '\r') {
                return false;
            }
        } else if (unit >= 0xD800 && unit < 0xDC00) {
            // At the end of the text at[1] is the terminator 0, which fails this test, so nothing
            // beyond it is read. The pair D83D DE00 passes, and the extra step skips DE00, which
            // alone would be refused.
            if (at[1] < 0xDC00 || at[1] >= 0xE000) {
                return false;
            }
            ++at;
        } else if ((unit >= 0xDC00 && unit < 0xE000) || unit == 0xFFFE || unit == 0xFFFF) {
            return false;
        }
    }
    return true;
}

bool isDeclaration(const xercesc::DOMNode *attribute)
{
    return same(attribute->getNamespaceURI(), xercesc::XMLUni::fgXMLNSURIName);
}

/// Whether the element has an attribute the library's exclusive canonicaliser writes by rules
/// of its own (the project's canonical writer then does not write the form): a name that
/// begins with "xmlns" without being a namespace declaration, or a declaration of the empty
/// default namespace (xmlns="").
bool hasLibraryRule(const xercesc::DOMNode *element)
{
    const xercesc::DOMNamedNodeMap *attributes = element->getAttributes();
    const XMLSize_t count = attributes != nullptr ? attributes->getLength() : 0;
    for (XMLSize_t i = 0; i < count; ++i) {
        const xercesc::DOMNode *attribute = attributes->item(i);
        if (!xercesc::XMLString::startsWith(attribute->getNodeName(), xmlnsPrefix)) {
            continue;
        }
        if (!isDeclaration(attribute)
            || (attribute->getPrefix() == nullptr && *orEmpty(attribute->getNodeValue()) == 0)) {
            return true;
        }
    }
    return false;
}

/// The declarations in scope while the tree is checked, innermost last.
class Scope final
{
public:
    /// Takes the element's declarations; false when one binds a reserved prefix or namespace,
    /// or undeclares a prefix (what the form read again would not parse).
    bool enter(const xercesc::DOMNode *element)
    {
        marks_.push_back(bindings_.size());
        if (hasLibraryRule(element)) {
            return false;
        }
        const xercesc::DOMNamedNodeMap *attributes = element->getAttributes();
        const XMLSize_t count = attributes != nullptr ? attributes->getLength() : 0;
        for (XMLSize_t i = 0; i < count; ++i) {
            const xercesc::DOMNode *attribute = attributes->item(i);
            if (!isDeclaration(attribute)) {
                continue;
            }
            const bool isDefault =
                xercesc::XMLString::equals(attribute->getNodeName(), xmlnsPrefix);
            // A default declaration is kept under the empty prefix, which is what bound looks up
            // for an element without a prefix.
            const XMLCh *prefix = isDefault ? noText : attribute->getLocalName();
            const XMLCh *uri = orEmpty(attribute->getNodeValue());
            if (prefix == nullptr || !allowedText(uri)) {
                return false;
            }
            // The xml prefix and the XML namespace must come together or not at all: xmlns:xml
            // with another namespace and xmlns:x with the XML namespace both fail, as the two
            // sides of the comparison then differ.
            const bool xmlBinding = same(prefix, xmlPrefix);
            if (same(prefix, xmlnsPrefix) || same(uri, xercesc::XMLUni::fgXMLNSURIName)
                || xmlBinding != same(uri, xercesc::XMLUni::fgXMLURIName)
                || (!isDefault && *uri == 0)) {
                return false;
            }
            bindings_.emplace_back(prefix, uri);
        }
        return true;
    }

    // Drops the declarations of the innermost element, which brings the outer ones they hid back
    // into effect. Each call must answer one enter.
    void leave()
    {
        bindings_.resize(marks_.back());
        marks_.pop_back();
    }

    /// Whether the node's prefix is bound, in scope, to the node's namespace.
    bool bound(const xercesc::DOMNode *node, bool isAttribute) const
    {
        const XMLCh *prefix = orEmpty(node->getPrefix());
        const XMLCh *uri = node->getNamespaceURI();
        // The default namespace does not apply to attributes, so one without a prefix must have no
        // namespace.
        if (*prefix == 0 && isAttribute) {
            return same(uri, noText);
        }
        if (same(prefix, xmlPrefix)) {
            return same(uri, xercesc::XMLUni::fgXMLURIName);
        }
        // The innermost binding decides, even when it does not match. With p bound to urn:a
        // outside and to urn:b inside, an inner node p:x in urn:a counts as not bound.
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
            if (same(it->first, prefix)) {
                return *it->second != 0 && same(it->second, uri);
            }
        }
        // Unbound: only the default namespace, which is then none.
        return *prefix == 0 && same(uri, noText);
    }

private:
    std::vector<std::pair<const XMLCh *, const XMLCh *>> bindings_;
    std::vector<std::size_t> marks_;
};

/// Whether the element and its attributes read back with the namespaces they have.
bool elementReadsAlike(const xercesc::DOMNode *element, const Scope &scope)
{
    // The scope must already hold this element's own declarations, since its prefix may be bound
    // there. In the DOM, a null local name marks a node created without namespace support.
    if (element->getLocalName() == nullptr || !scope.bound(element, false)) {
        return false;
    }
    const xercesc::DOMNamedNodeMap *attributes = element->getAttributes();
    const XMLSize_t count = attributes != nullptr ? attributes->getLength() : 0;
    std::vector<std::pair<const XMLCh *, const XMLCh *>> names;
    for (XMLSize_t i = 0; i < count; ++i) {
        const xercesc::DOMNode *attribute = attributes->item(i);
        if (attribute->getLocalName() == nullptr || !allowedText(attribute->getNodeValue())) {
            return false;
        }
        if (isDeclaration(attribute)) {
            continue;
        }
        if (!scope.bound(attribute, true)) {
            return false;
        }
        if (!same(attribute->getNamespaceURI(), noText)) {
            names.emplace_back(attribute->getNamespaceURI(), attribute->getLocalName());
        }
    }
    // Two prefixes may lead to one namespace: with p and q both bound to urn:a, p:id and q:id are
    // the same attribute twice, which a namespace-aware parser rejects. After sorting, such a pair
    // stands side by side and is not in strict order.
    if (names.size() > 1) {
        const auto before = [](const auto &a, const auto &b) {
            const int uri = xercesc::XMLString::compareString(a.first, b.first);
            return uri != 0 ? uri < 0 : xercesc::XMLString::compareString(a.second, b.second) < 0;
        };
        std::sort(names.begin(), names.end(), before);
        for (std::size_t i = 1; i < names.size(); ++i) {
            if (!before(names[i - 1], names[i])) {
                return false;
            }
        }
    }
    return true;
}

bool instructionReadsAlike(const xercesc::DOMNode *node)
{
    const auto *instruction = static_cast<const xercesc::DOMProcessingInstruction *>(node);
    const XMLCh *target = orEmpty(instruction->getTarget());
    const XMLCh *data = orEmpty(instruction->getData());
    // The target xml is reserved in any letter case, and "?>" within the data would end the
    // instruction early. patternMatch gives a negative number when it finds nothing.
    return !xercesc::XMLString::equals(target, noText)
           && xercesc::XMLString::compareIString(target, xmlPrefix) != 0 && allowedText(target)
           && allowedText(data) && xercesc::XMLString::patternMatch(data, u"?>") < 0;
}

} // namespace

bool SmevWriter::matchesReadForm(const xercesc::DOMNode *start)
{
    // Each element is checked on the way for what leaves the exclusive form to the library's
    // canonicaliser (as `CanonicalWriter::matchesLibrary` checks).
    const xercesc::DOMNode *top = topOf(start);
    if (top == nullptr) {
        return false;
    }
    // The character check follows XML 1.0, so a document of another version is refused; a missing
    // version passes as 1.0.
    const XMLCh *version = top->getOwnerDocument()->getXmlVersion();
    if (version != nullptr && *version != 0 && !xercesc::XMLString::equals(version, version10)) {
        return false;
    }
    Scope scope;
    std::vector<const xercesc::DOMNode *> ancestors;
    // Declarations above the top are in scope there too. They are collected on the way up and
    // entered from the outermost inwards, so that inner ones win.
    for (const xercesc::DOMNode *up = top->getParentNode();
         up != nullptr && up->getNodeType() == xercesc::DOMNode::ELEMENT_NODE;
         up = up->getParentNode()) {
        ancestors.push_back(up);
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        if (!scope.enter(*it)) {
            return false;
        }
    }
    // Every node below the top, in document order, without recursion.
    std::vector<const xercesc::DOMNode *> open;
    // The stack holds the nodes whose children are being visited. For an element a with an empty
    // element b and then a text, a is pushed, b is entered and left at once, the text is checked
    // as b's sibling, and the climb pops a and ends.
    const xercesc::DOMNode *node = top;
    for (;;) {
        bool container = false;
        switch (node->getNodeType()) {
        case xercesc::DOMNode::ELEMENT_NODE:
            if (!scope.enter(node) || !elementReadsAlike(node, scope)) {
                return false;
            }
            container = true;
            break;
        case xercesc::DOMNode::ENTITY_REFERENCE_NODE:
            container = true;
            break;
        case xercesc::DOMNode::TEXT_NODE:
        case xercesc::DOMNode::CDATA_SECTION_NODE:
            if (!allowedText(node->getNodeValue())) {
                return false;
            }
            break;
        case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE:
            if (!instructionReadsAlike(node)) {
                return false;
            }
            break;
        // Comments, among others, add nothing to the written form, so their content is not
        // checked.
        default:
            break;
        }
        const xercesc::DOMNode *next = container ? node->getFirstChild() : nullptr;
        if (next != nullptr) {
            open.push_back(node);
            node = next;
            continue;
        }
        // An element without children is not pushed on the stack, so its scope is closed here; the
        // climb below closes the others.
        if (container && node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            scope.leave();
        }
        while (node != top && (next = node->getNextSibling()) == nullptr) {
            node = open.back();
            open.pop_back();
            if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
                scope.leave();
            }
        }
        if (node == top) {
            return true;
        }
        node = next;
    }
}

/// The walk over the tree, one node at a time, that feeds the form.
class SmevWriter::Impl
{
public:
    // node_ and done_ take their values from top_, so top_ must stay declared before them.
    explicit Impl(const xercesc::DOMNode *start)
        : top_(topOf(start))
        , node_(top_)
        , done_(top_ == nullptr)
    {}

    // Returns less than size only when the walk has ended, so 0 for a nonzero size means the end.
    // A step may make more bytes than were asked for; the surplus stays in form_ for the next
    // call.
    std::size_t read(char *buffer, std::size_t size)
    {
        while (form_.size() < size && !done_) {
            step();
        }
        const std::size_t count = std::min(size, form_.size());
        std::memcpy(buffer, form_.data(), count);
        form_.consume(count);
        return count;
    }

private:
    // One call either enters the node or leaves it. After leaving, the walk goes on to the next
    // sibling, or back to the parent with leaving_ still true, so that the next call leaves the
    // parent.
    void step()
    {
        const xercesc::DOMNode *node = node_;
        if (!leaving_) {
            enter(node);
            return;
        }
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            form_.endElement();
        }
        // Tested before the sibling, so that nodes after the top are not written.
        if (node == top_) {
            done_ = true;
            return;
        }
        if (const xercesc::DOMNode *sibling = node->getNextSibling()) {
            node_ = sibling;
            leaving_ = false;
        } else {
            node_ = open_.back();
            open_.pop_back();
        }
    }

    void enter(const xercesc::DOMNode *node)
    {
        switch (node->getNodeType()) {
        case xercesc::DOMNode::ELEMENT_NODE:
            viewAttributes(node);
            form_.startElement(
                node->getNamespaceURI(), node->getLocalName(), node->getNodeName(), attributes_);
            descend(node);
            return;
        case xercesc::DOMNode::ENTITY_REFERENCE_NODE:
            // The reference itself writes nothing and does not end the text, so its content joins
            // the text on either side.
            descend(node);
            return;
        case xercesc::DOMNode::TEXT_NODE:
        case xercesc::DOMNode::CDATA_SECTION_NODE: {
            // Neighbouring text and CDATA nodes count as one text, since endText is not called
            // between them: a blank node beside one that is not blank is written.
            const XMLCh *value = node->getNodeValue();
            form_.text(value, value != nullptr ? xercesc::XMLString::stringLen(value) : 0);
            break;
        }
        case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE:
            // Read again, an instruction parts the text around it.
            form_.endText();
            break;
        default:
            // Comments are not in the form read again, and join the text around them.
            break;
        }
        leaving_ = true;
    }

    // With a child, leaving_ stays false and the child is entered next. Without one, the node
    // itself is left next, which gives an empty element its end tag right after the start tag.
    void descend(const xercesc::DOMNode *node)
    {
        if (const xercesc::DOMNode *child = node->getFirstChild()) {
            open_.push_back(node);
            node_ = child;
        } else {
            leaving_ = true;
        }
    }

    void viewAttributes(const xercesc::DOMNode *element)
    {
        // The vector is reused from element to element. Declarations are put in as well, as
        // SmevForm::startElement skips them.
        attributes_.clear();
        const xercesc::DOMNamedNodeMap *map = element->getAttributes();
        const XMLSize_t count = map != nullptr ? map->getLength() : 0;
        for (XMLSize_t i = 0; i < count; ++i) {
            const auto *attribute = static_cast<const xercesc::DOMAttr *>(map->item(i));
            attributes_.push_back({attribute->getNodeName(),
                                   attribute->getPrefix(),
                                   attribute->getLocalName(),
                                   attribute->getNamespaceURI(),
                                   attribute->getValue()});
        }
    }

    const xercesc::DOMNode *const top_;
    SmevForm form_;
    std::vector<CanonicalAttribute> attributes_;
    std::vector<const xercesc::DOMNode *> open_; ///< the nodes the walk is inside, outermost first

    // Where the walk stands: the node, and whether it was entered and is now left.
    const xercesc::DOMNode *node_;
    bool leaving_ = false;
    bool done_;
};

SmevWriter::SmevWriter(const xercesc::DOMNode *start)
    : impl_(std::make_unique<Impl>(start))
{}

// Defined here, where Impl is a complete type, which deleting it through a std::unique_ptr needs.
SmevWriter::~SmevWriter() = default;

std::size_t SmevWriter::read(char *buffer, std::size_t size)
{
    return impl_->read(buffer, size);
}

} // namespace orvalen::plugin::xml::internal
