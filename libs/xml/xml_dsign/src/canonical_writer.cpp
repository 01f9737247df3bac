/*
 * Walks a DOM tree without recursion and turns each node into calls on a CanonicalForm, which
 * holds the bytes until they are taken. Reading and writing both run the walk just far enough to
 * have the bytes they need, then consume them from the form, so each call goes on where the last
 * one stopped. The walk's place is a current node, a flag for entering or leaving it, and a stack
 * of the nodes around it. A separate scan, made before any writer exists, tells whether the tree
 * holds attributes that the library treats in its own way.
 */
#include "canonical_writer.h"

#include "canonical_form.h"

#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMProcessingInstruction.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvalen::plugin::xml::internal {

namespace {

/// What `write` hands the stream at a time (a piece may be longer by one node's bytes).
constexpr std::size_t kPiece = 8 * 1024;

CanonicalAttribute viewOf(const xercesc::DOMAttr *attribute)
{
    return {attribute->getNodeName(),
            attribute->getPrefix(),
            attribute->getLocalName(),
            attribute->getNamespaceURI(),
            attribute->getValue()};
}

void viewAttributes(const xercesc::DOMNode *element, std::vector<CanonicalAttribute> &views)
{
    views.clear();
    const xercesc::DOMNamedNodeMap *map = element->getAttributes();
    // Nodes other than elements have no attribute map, and the pointer is then null.
    const XMLSize_t count = map != nullptr ? map->getLength() : 0;
    for (XMLSize_t i = 0; i < count; ++i) {
        views.push_back(viewOf(static_cast<const xercesc::DOMAttr *>(map->item(i))));
    }
}

} // namespace

/// The walk over the tree, one node at a time, that feeds the canonical form.
class CanonicalWriter::Impl
{
public:
    Impl(const xercesc::DOMNode *start,
         const Options &options,
         std::vector<const xercesc::DOMNode *> excluded)
        : start_(start)
        , form_(options.exclusive, options.comments, options.inclusivePrefixes)
        , excluded_(std::move(excluded))
    {
        const auto type = start->getNodeType();
        if (type != xercesc::DOMNode::DOCUMENT_NODE && type != xercesc::DOMNode::ELEMENT_NODE) {
            throw std::invalid_argument("a canonical form starts at a document or an element");
        }
        // Sorted by address for the binary search in isExcluded. The order has nothing to do with
        // the document's.
        std::sort(excluded_.begin(), excluded_.end());
        if (type == xercesc::DOMNode::ELEMENT_NODE) {
            // Must come before the first step, because the start element is written with its
            // ancestors' declarations already known to the form.
            addAncestors(start->getParentNode());
        }
        // An excluded start node gives an empty form: no step is ever made.
        done_ = isExcluded(start);
        node_ = start;
    }

    std::size_t read(char *buffer, std::size_t size)
    {
        // A step may add more than was asked for, and the rest waits in the form. With 1,000 bytes
        // held and a node adding 100, a read of 1,024 leaves 76 for the next call. A size of 0
        // returns 0, which a caller can't tell from the end.
        while (form_.size() < size && !done_) {
            step();
        }
        const std::size_t count = std::min(size, form_.size());
        std::memcpy(buffer, form_.data(), count);
        form_.consume(count);
        return count;
    }

    void write(std::ostream &out)
    {
        for (;;) {
            while (form_.size() < kPiece && !done_) {
                step();
            }
            // The inner loop stops with nothing held only when the walk is done, so this is the
            // end of the form. The state of `out` is not looked at here; that is left to the
            // caller.
            if (form_.size() == 0) {
                return;
            }
            out.write(form_.data(), static_cast<std::streamsize>(form_.size()));
            form_.consume(form_.size());
        }
    }

private:
    /// The declarations (and xml: attributes) of the start element's ancestors, outermost
    /// first.
    void addAncestors(const xercesc::DOMNode *parent)
    {
        // Gathered from the inside out and then fed in reverse, so that a nearer declaration of a
        // prefix comes after the outer one it overrides.
        std::vector<const xercesc::DOMNode *> ancestors;
        for (; parent != nullptr && parent->getNodeType() == xercesc::DOMNode::ELEMENT_NODE;
             parent = parent->getParentNode()) {
            ancestors.push_back(parent);
        }
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            viewAttributes(*it, attributes_);
            for (const CanonicalAttribute &attribute : attributes_) {
                form_.addAncestor(attribute);
            }
        }
    }

    bool isExcluded(const xercesc::DOMNode *node) const
    {
        return !excluded_.empty() && std::binary_search(excluded_.begin(), excluded_.end(), node);
    }

    // The first node from `node` on, itself included, that is not excluded, or null. As the walk
    // moves to children and siblings only through here, an excluded node's whole subtree is passed
    // over.
    const xercesc::DOMNode *included(const xercesc::DOMNode *node) const
    {
        while (node != nullptr && isExcluded(node)) {
            node = node->getNextSibling();
        }
        return node;
    }

    // Either enters the current node or leaves it. For <a><b/></a> started at a, four steps are
    // made: enter a, enter b, leave b, leave a. At each leaving the node is no longer on the
    // stack, so its top is the node's parent.
    void step()
    {
        const xercesc::DOMNode *node = node_;
        if (!leaving_) {
            enter(node);
            return;
        }
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            form_.endElement(node->getNodeName());
            if (topLevel()) {
                afterDocumentElement_ = true;
            }
        }
        // Tested before looking for a sibling: the start node's siblings are not part of the form,
        // and the stack is empty here.
        if (node == start_) {
            done_ = true;
            return;
        }
        const xercesc::DOMNode *sibling = included(node->getNextSibling());
        if (sibling != nullptr) {
            node_ = sibling;
            leaving_ = false;
        } else {
            // leaving_ stays true, so the next step closes the parent instead of entering it
            // again.
            node_ = open_.back();
            open_.pop_back();
        }
    }

    void enter(const xercesc::DOMNode *node)
    {
        switch (node->getNodeType()) {
        case xercesc::DOMNode::ELEMENT_NODE:
            viewAttributes(node, attributes_);
            // The last argument is true for the outermost element of the form, whether the walk
            // starts at it or at the document.
            form_.startElement(
                node->getNodeName(), node->getPrefix(), attributes_, node == start_ || topLevel());
            // Returns instead of breaking, because descend settles leaving_ itself. Setting it
            // below as well would leave the first child without ever entering it.
            descend(node);
            return;
        case xercesc::DOMNode::DOCUMENT_NODE:
        // An entity reference writes nothing of its own; its children are written in its place.
        case xercesc::DOMNode::ENTITY_REFERENCE_NODE:
            descend(node);
            return;
        case xercesc::DOMNode::TEXT_NODE:
        case xercesc::DOMNode::CDATA_SECTION_NODE: {
            const XMLCh *value = node->getNodeValue();
            form_.text(value, value != nullptr ? xercesc::XMLString::stringLen(value) : 0);
            break;
        }
        case xercesc::DOMNode::COMMENT_NODE:
            form_.comment(node->getNodeValue(), placement());
            break;
        case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE: {
            const auto *instruction = static_cast<const xercesc::DOMProcessingInstruction *>(node);
            form_.instruction(instruction->getTarget(), instruction->getData(), placement());
            break;
        }
        // Other kinds, such as the document type, add nothing and are simply left.
        default:
            break;
        }
        leaving_ = true;
    }

    // A node goes on the stack only when the walk moves to a child, which matches the one pop made
    // after the last child. A node whose children are all excluded is left at once, like an empty
    // one.
    void descend(const xercesc::DOMNode *node)
    {
        const xercesc::DOMNode *child = included(node->getFirstChild());
        if (child != nullptr) {
            open_.push_back(node);
            node_ = child;
        } else {
            leaving_ = true;
        }
    }

    /// Whether the node being walked is a child of the document. The tree's own parent links
    /// are not followed: the walk keeps the nodes it is inside.
    bool topLevel() const
    {
        return !open_.empty() && open_.back()->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE;
    }

    Placement placement() const
    {
        if (!topLevel()) {
            return Placement::Inside;
        }
        // In <!--x--><r/><!--y--> the first comment comes before the root and the second after it.
        // A walk started at an element never has the document on its stack, so there everything is
        // inside.
        return afterDocumentElement_ ? Placement::AfterRoot : Placement::BeforeRoot;
    }

    const xercesc::DOMNode *const start_;
    CanonicalForm form_;
    std::vector<const xercesc::DOMNode *> excluded_; ///< sorted
    // Filled anew for each element, so its contents hold only until the next call of
    // viewAttributes.
    std::vector<CanonicalAttribute> attributes_;
    std::vector<const xercesc::DOMNode *> open_; ///< the nodes the walk is inside, outermost first

    // Where the walk stands: the node, and whether it was entered and is now left.
    const xercesc::DOMNode *node_ = nullptr;
    bool leaving_ = false;
    bool done_ = false;
    bool afterDocumentElement_ = false;
};

namespace {

const XMLCh xmlnsText[] = u"xmlns";

/// Whether the element has an attribute the library writes by rules of its own: a name that
/// begins with "xmlns" without being a namespace declaration (the library takes it for one),
/// or, in exclusive mode, a declaration of the empty default namespace (xmlns="").
bool hasLibraryRule(const xercesc::DOMNode *element, bool exclusive)
{
    const xercesc::DOMNamedNodeMap *attributes = element->getAttributes();
    const XMLSize_t count = attributes != nullptr ? attributes->getLength() : 0;
    for (XMLSize_t i = 0; i < count; ++i) {
        const auto *attribute = static_cast<const xercesc::DOMAttr *>(attributes->item(i));
        // Lets through "xmlns", "xmlns:a" and also "xmlnsfoo". The namespace check below then
        // tells the last from the real declarations.
        if (!xercesc::XMLString::startsWith(attribute->getNodeName(), xmlnsText)) {
            continue;
        }
        if (!xercesc::XMLString::equals(attribute->getNamespaceURI(),
                                        xercesc::XMLUni::fgXMLNSURIName)) {
            return true;
        }
        const XMLCh *value = attribute->getValue();
        // A declaration such as xmlns:a has the prefix "xmlns", so a null prefix picks out the
        // default namespace.
        if (exclusive && attribute->getPrefix() == nullptr && (value == nullptr || *value == 0)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool CanonicalWriter::matchesLibrary(const xercesc::DOMNode *start, const Options &options)
{
    // The ancestors count although they are not written, since their declarations are fed to the
    // form.
    for (const xercesc::DOMNode *up = start->getParentNode(); up != nullptr;
         up = up->getParentNode()) {
        if (up->getNodeType() == xercesc::DOMNode::ELEMENT_NODE
            && hasLibraryRule(up, options.exclusive)) {
            return false;
        }
    }
    // Every element below the start, in document order, without recursion; the nodes the
    // scan is inside are kept rather than asked of the tree.
    std::vector<const xercesc::DOMNode *> open;
    const xercesc::DOMNode *node = start;
    while (node != nullptr) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE
            && hasLibraryRule(node, options.exclusive)) {
            return false;
        }
        const xercesc::DOMNode *next = node->getFirstChild();
        if (next != nullptr) {
            open.push_back(node);
            node = next;
            continue;
        }
        // Climbs until a node with a next sibling is found. Stopping at the start keeps the scan
        // out of the start's own siblings and the stack from being popped when empty.
        while (node != start && (next = node->getNextSibling()) == nullptr) {
            node = open.back();
            open.pop_back();
        }
        node = node == start ? nullptr : next;
    }
    return true;
}

CanonicalWriter::CanonicalWriter(const xercesc::DOMNode *start,
                                 Options options,
                                 std::vector<const xercesc::DOMNode *> excluded)
    : impl_(std::make_unique<Impl>(start, options, std::move(excluded)))
{}

CanonicalWriter::~CanonicalWriter() = default;

std::size_t CanonicalWriter::read(char *buffer, std::size_t size)
{
    return impl_->read(buffer, size);
}

void CanonicalWriter::write(std::ostream &out)
{
    impl_->write(out);
}

} // namespace orvalen::plugin::xml::internal
