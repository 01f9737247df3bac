#include "canonical_writer.h"

#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMProcessingInstruction.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace orvalen::plugin::xml::internal {

namespace {

const XMLCh noText[] = {0};
const XMLCh xmlPrefix[] = u"xml";

/// Where a UTF-16 code unit stands in the order of code points (the order of the UTF-8
/// bytes the library sorts by): surrogates, which make the characters above U+FFFF, after
/// U+E000 to U+FFFF.
int rank(XMLCh unit)
{
    if (unit >= 0xD800 && unit < 0xE000) {
        return unit + 0x2000;
    }
    if (unit >= 0xE000) {
        return unit - 0x800;
    }
    return unit;
}

/// Xerces' strings compared in code point order; none is the empty string.
int compare(const XMLCh *a, const XMLCh *b)
{
    if (a == b) {
        return 0;
    }
    a = a != nullptr ? a : noText;
    b = b != nullptr ? b : noText;
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return rank(*a) - rank(*b);
}

bool same(const XMLCh *a, const XMLCh *b)
{
    return compare(a, b) == 0;
}

enum class Escape {
    None,
    Text,      ///< & < > and carriage return
    Attribute, ///< & < " tab, line feed and carriage return
};

/// What each ASCII character becomes in text and in attribute values; empty: itself.
struct EscapeTable
{
    std::array<const char *, 128> text{};
    std::array<const char *, 128> attribute{};

    EscapeTable()
    {
        text['&'] = "&amp;";
        text['<'] = "&lt;";
        text['>'] = "&gt;";
        text['\r'] = "&#xD;";
        attribute['&'] = "&amp;";
        attribute['<'] = "&lt;";
        attribute['"'] = "&quot;";
        attribute['\t'] = "&#x9;";
        attribute['\n'] = "&#xA;";
        attribute['\r'] = "&#xD;";
    }
};

const EscapeTable escapes;

/// The longest form one UTF-16 code unit takes: an escape such as "&quot;".
constexpr std::size_t kMostPerUnit = 6;

/// What `write` hands the stream at a time (a piece may be longer by one node's bytes).
constexpr std::size_t kPiece = 8 * 1024;

} // namespace

class CanonicalWriter::Impl
{
public:
    Impl(const xercesc::DOMNode *start,
         const Options &options,
         std::vector<const xercesc::DOMNode *> excluded)
        : start_(start)
        , exclusive_(options.exclusive)
        , comments_(options.comments)
        , excluded_(std::move(excluded))
    {
        const auto type = start->getNodeType();
        if (type != xercesc::DOMNode::DOCUMENT_NODE && type != xercesc::DOMNode::ELEMENT_NODE) {
            throw std::invalid_argument("a canonical form starts at a document or an element");
        }
        std::sort(excluded_.begin(), excluded_.end());
        if (exclusive_) {
            readPrefixList(options.inclusivePrefixes);
        }
        if (type == xercesc::DOMNode::ELEMENT_NODE) {
            stackAncestors(start->getParentNode());
        }
        done_ = isExcluded(start);
        node_ = start;
    }

    std::size_t read(char *buffer, std::size_t size)
    {
        while (used_ - consumed_ < size && !done_) {
            step();
        }
        const std::size_t count = std::min(size, used_ - consumed_);
        std::memcpy(buffer, buffer_.data() + consumed_, count);
        consumed_ += count;
        if (consumed_ == used_) {
            consumed_ = used_ = 0;
        }
        return count;
    }

    void write(std::ostream &out)
    {
        for (;;) {
            while (used_ < kPiece && !done_) {
                step();
            }
            if (used_ == consumed_) {
                return;
            }
            out.write(buffer_.data() + consumed_, static_cast<std::streamsize>(used_ - consumed_));
            consumed_ = used_ = 0;
        }
    }

private:
    struct Binding
    {
        const XMLCh *prefix; ///< empty for the default namespace
        const XMLCh *uri;
    };

    void readPrefixList(const std::string &list)
    {
        std::size_t at = 0;
        while (at < list.size()) {
            const std::size_t begin = list.find_first_not_of(" \t\r\n", at);
            if (begin == std::string::npos) {
                break;
            }
            std::size_t end = list.find_first_of(" \t\r\n", begin);
            end = end == std::string::npos ? list.size() : end;
            const std::string token = list.substr(begin, end - begin);
            std::u16string prefix;
            if (token != "#default") {
                // Prefixes are names; a prefix list in a signature is ASCII in practice, and
                // other characters are taken as UTF-8.
                XMLCh *wide = xercesc::XMLString::transcode(token.c_str());
                prefix = wide;
                xercesc::XMLString::release(&wide);
            }
            inclusivePrefixes_.push_back(std::move(prefix));
            at = end;
        }
    }

    /// The declarations of the start element's ancestors, outermost first.
    void stackAncestors(const xercesc::DOMNode *parent)
    {
        std::vector<const xercesc::DOMElement *> ancestors;
        for (; parent != nullptr && parent->getNodeType() == xercesc::DOMNode::ELEMENT_NODE;
             parent = parent->getParentNode()) {
            ancestors.push_back(static_cast<const xercesc::DOMElement *>(parent));
        }
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            const xercesc::DOMNamedNodeMap *attributes = (*it)->getAttributes();
            const XMLSize_t count = attributes != nullptr ? attributes->getLength() : 0;
            for (XMLSize_t i = 0; i < count; ++i) {
                const auto *attribute = static_cast<const xercesc::DOMAttr *>(attributes->item(i));
                if (isDeclaration(attribute)) {
                    inScope_.push_back(declarationOf(attribute));
                } else if (!exclusive_ && same(attribute->getNamespaceURI(),
                                               xercesc::XMLUni::fgXMLURIName)) {
                    inherit(attribute);
                }
            }
        }
    }

    /// An xml: attribute of an ancestor, which inclusive canonicalisation puts on the start
    /// element unless an inner one of the same name does.
    void inherit(const xercesc::DOMAttr *attribute)
    {
        for (auto &held : inherited_) {
            if (same(localName(held), localName(attribute))) {
                held = attribute;
                return;
            }
        }
        inherited_.push_back(attribute);
    }

    static bool isDeclaration(const xercesc::DOMAttr *attribute)
    {
        return same(attribute->getNamespaceURI(), xercesc::XMLUni::fgXMLNSURIName);
    }

    static Binding declarationOf(const xercesc::DOMAttr *attribute)
    {
        const XMLCh *value = attribute->getValue();
        return {attribute->getPrefix() != nullptr ? attribute->getLocalName() : noText,
                value != nullptr ? value : noText};
    }

    bool isExcluded(const xercesc::DOMNode *node) const
    {
        return !excluded_.empty() && std::binary_search(excluded_.begin(), excluded_.end(), node);
    }

    const xercesc::DOMNode *included(const xercesc::DOMNode *node) const
    {
        while (node != nullptr && isExcluded(node)) {
            node = node->getNextSibling();
        }
        return node;
    }

    /// The namespace the nearest of the first `end` bindings gives `prefix`; none when none.
    static const XMLCh *lookup(const std::vector<Binding> &stack,
                               std::size_t end,
                               const XMLCh *prefix)
    {
        for (std::size_t i = end; i-- > 0;) {
            if (same(stack[i].prefix, prefix)) {
                return stack[i].uri;
            }
        }
        return nullptr;
    }

    void step()
    {
        const xercesc::DOMNode *node = node_;
        if (!leaving_) {
            enter(node);
            return;
        }
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            endTag(static_cast<const xercesc::DOMElement *>(node));
            const xercesc::DOMNode *parent = node->getParentNode();
            if (parent != nullptr && parent->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE) {
                afterDocumentElement_ = true;
            }
        }
        if (node == start_) {
            done_ = true;
            return;
        }
        const xercesc::DOMNode *sibling = included(node->getNextSibling());
        if (sibling != nullptr) {
            node_ = sibling;
            leaving_ = false;
        } else {
            node_ = node->getParentNode();
        }
    }

    void enter(const xercesc::DOMNode *node)
    {
        switch (node->getNodeType()) {
        case xercesc::DOMNode::ELEMENT_NODE:
            startTag(static_cast<const xercesc::DOMElement *>(node));
            descend(node);
            return;
        case xercesc::DOMNode::DOCUMENT_NODE:
        case xercesc::DOMNode::ENTITY_REFERENCE_NODE:
            descend(node);
            return;
        case xercesc::DOMNode::TEXT_NODE:
        case xercesc::DOMNode::CDATA_SECTION_NODE:
            append(node->getNodeValue(), Escape::Text);
            break;
        case xercesc::DOMNode::COMMENT_NODE:
            if (comments_) {
                beforeTopLevel(node);
                put("<!--");
                append(node->getNodeValue(), Escape::None);
                put("-->");
                afterTopLevel(node);
            }
            break;
        case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE: {
            const auto *instruction = static_cast<const xercesc::DOMProcessingInstruction *>(node);
            beforeTopLevel(node);
            put("<?");
            append(instruction->getTarget(), Escape::None);
            const XMLCh *data = instruction->getData();
            if (data != nullptr && *data != 0) {
                put(" ");
                append(data, Escape::None);
            }
            put("?>");
            afterTopLevel(node);
            break;
        }
        default:
            break;
        }
        leaving_ = true;
    }

    void descend(const xercesc::DOMNode *node)
    {
        const xercesc::DOMNode *child = included(node->getFirstChild());
        if (child != nullptr) {
            node_ = child;
        } else {
            leaving_ = true;
        }
    }

    bool topLevel(const xercesc::DOMNode *node) const
    {
        const xercesc::DOMNode *parent = node->getParentNode();
        return parent != nullptr && parent->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE;
    }

    // A comment or instruction beside the document element is set apart from it by a line
    // break.
    void beforeTopLevel(const xercesc::DOMNode *node)
    {
        if (topLevel(node) && afterDocumentElement_) {
            put("\n");
        }
    }

    void afterTopLevel(const xercesc::DOMNode *node)
    {
        if (topLevel(node) && !afterDocumentElement_) {
            put("\n");
        }
    }

    void startTag(const xercesc::DOMElement *element)
    {
        inScopeMarks_.push_back(inScope_.size());
        renderedMarks_.push_back(rendered_.size());
        const std::size_t outer = inScope_.size();
        attributes_.clear();
        const xercesc::DOMNamedNodeMap *map = element->getAttributes();
        const XMLSize_t count = map != nullptr ? map->getLength() : 0;
        for (XMLSize_t i = 0; i < count; ++i) {
            const auto *attribute = static_cast<const xercesc::DOMAttr *>(map->item(i));
            if (isDeclaration(attribute)) {
                inScope_.push_back(declarationOf(attribute));
            } else {
                attributes_.push_back(attribute);
            }
        }
        if (element == start_ && !inherited_.empty()) {
            for (const xercesc::DOMAttr *attribute : inherited_) {
                const bool own = std::any_of(
                    attributes_.begin(), attributes_.end(), [&](const xercesc::DOMAttr *mine) {
                        return same(mine->getNamespaceURI(), xercesc::XMLUni::fgXMLURIName)
                               && same(localName(mine), localName(attribute));
                    });
                if (!own) {
                    attributes_.push_back(attribute);
                }
            }
        }
        written_.clear();
        if (exclusive_) {
            exclusiveDeclarations(element);
        } else if (element == start_ || topLevel(element)) {
            allInScope();
        } else {
            for (std::size_t i = outer; i < inScope_.size(); ++i) {
                const Binding &own = inScope_[i];
                const XMLCh *before = lookup(inScope_, outer, own.prefix);
                if (!same(before, own.uri) && !same(own.prefix, xmlPrefix)) {
                    written_.push_back(own);
                }
            }
        }
        std::sort(written_.begin(), written_.end(), [](const Binding &a, const Binding &b) {
            return compare(a.prefix, b.prefix) < 0;
        });
        if (attributes_.size() > 1) {
            std::sort(attributes_.begin(), attributes_.end(), attributeBefore);
        }

        put("<");
        append(element->getNodeName(), Escape::None);
        for (const Binding &binding : written_) {
            if (*binding.prefix == 0) {
                put(" xmlns");
            } else {
                put(" xmlns:");
                append(binding.prefix, Escape::None);
            }
            put("=\"");
            append(binding.uri, Escape::Attribute);
            put("\"");
        }
        for (const xercesc::DOMAttr *attribute : attributes_) {
            put(" ");
            append(attribute->getNodeName(), Escape::None);
            put("=\"");
            append(attribute->getValue(), Escape::Attribute);
            put("\"");
        }
        put(">");
    }

    /// The library's order of attributes: those without a namespace first, by local name;
    /// the others by their namespace name and local name written one after the other (so
    /// "urn:ab" "item" comes before "urn:a" "e").
    static bool attributeBefore(const xercesc::DOMAttr *a, const xercesc::DOMAttr *b)
    {
        const XMLCh *aSpace = a->getNamespaceURI();
        const XMLCh *bSpace = b->getNamespaceURI();
        const bool aHas = aSpace != nullptr && *aSpace != 0;
        const bool bHas = bSpace != nullptr && *bSpace != 0;
        if (aHas != bHas) {
            return bHas;
        }
        if (!aHas) {
            return compare(localName(a), localName(b)) < 0;
        }
        return joinedBefore(aSpace, localName(a), bSpace, localName(b));
    }

    /// Whether `a1` followed by `a2` comes before `b1` followed by `b2`, in code point order.
    static bool joinedBefore(const XMLCh *a1, const XMLCh *a2, const XMLCh *b1, const XMLCh *b2)
    {
        a2 = a2 != nullptr ? a2 : noText;
        b2 = b2 != nullptr ? b2 : noText;
        for (;;) {
            if (*a1 == 0 && a1 != a2) {
                a1 = a2;
                a2 = noText;
                continue;
            }
            if (*b1 == 0 && b1 != b2) {
                b1 = b2;
                b2 = noText;
                continue;
            }
            if (*a1 != *b1 || *a1 == 0) {
                return rank(*a1) < rank(*b1);
            }
            ++a1;
            ++b1;
        }
    }

    static const XMLCh *localName(const xercesc::DOMAttr *attribute)
    {
        const XMLCh *name = attribute->getLocalName();
        return name != nullptr ? name : attribute->getNodeName();
    }

    /// Inclusive, at the top of the output: every namespace in scope but the empty default.
    void allInScope()
    {
        std::vector<std::pair<const XMLCh *, std::size_t>> order;
        order.reserve(inScope_.size());
        for (std::size_t i = 0; i < inScope_.size(); ++i) {
            order.emplace_back(inScope_[i].prefix, i);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
            return compare(a.first, b.first) < 0;
        });
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && same(order[i].first, order[i + 1].first)) {
                continue; // an inner declaration of the same prefix follows
            }
            const Binding &binding = inScope_[order[i].second];
            if ((*binding.prefix == 0 && *binding.uri == 0) || same(binding.prefix, xmlPrefix)) {
                continue;
            }
            written_.push_back(binding);
        }
    }

    void exclusiveDeclarations(const xercesc::DOMElement *element)
    {
        const XMLCh *elementPrefix = element->getPrefix();
        consider(elementPrefix != nullptr ? elementPrefix : noText);
        for (const xercesc::DOMAttr *attribute : attributes_) {
            const XMLCh *prefix = attribute->getPrefix();
            if (prefix != nullptr && *prefix != 0) {
                consider(prefix);
            }
        }
        for (const std::u16string &prefix : inclusivePrefixes_) {
            consider(prefix.c_str());
        }
    }

    bool listed(const XMLCh *prefix) const
    {
        return std::any_of(inclusivePrefixes_.begin(),
                           inclusivePrefixes_.end(),
                           [&](const std::u16string &item) { return same(item.c_str(), prefix); });
    }

    /// Writes the declaration of `prefix` in scope unless an element written above wrote the
    /// same. A prefix of the inclusive list follows the inclusive rule, where no declaration
    /// and none written count as the empty default namespace; any other follows the
    /// library's exclusive rule, where an empty default namespace declared in the tree is
    /// written once even when no default namespace was written before.
    void consider(const XMLCh *prefix)
    {
        if (same(prefix, xmlPrefix)) {
            return;
        }
        for (const Binding &binding : written_) {
            if (same(binding.prefix, prefix)) {
                return;
            }
        }
        const bool inclusive = listed(prefix);
        const bool isDefault = *prefix == 0;
        const XMLCh *uri = lookup(inScope_, inScope_.size(), prefix);
        if (uri == nullptr) {
            if (!inclusive || !isDefault) {
                return;
            }
            uri = noText;
        }
        const XMLCh *shown = lookup(rendered_, rendered_.size(), prefix);
        if (shown == nullptr && inclusive && isDefault) {
            shown = noText;
        }
        if (shown != nullptr && same(shown, uri)) {
            return;
        }
        rendered_.push_back({prefix, uri});
        written_.push_back({prefix, uri});
    }

    void endTag(const xercesc::DOMElement *element)
    {
        put("</");
        append(element->getNodeName(), Escape::None);
        put(">");
        inScope_.resize(inScopeMarks_.back());
        inScopeMarks_.pop_back();
        rendered_.resize(renderedMarks_.back());
        renderedMarks_.pop_back();
    }

    char *reserve(std::size_t size)
    {
        if (buffer_.size() - used_ < size) {
            buffer_.resize(std::max(buffer_.size() * 2, used_ + size));
        }
        return buffer_.data() + used_;
    }

    template <std::size_t N>
    void put(const char (&text)[N])
    {
        char *to = reserve(N - 1);
        std::memcpy(to, text, N - 1);
        used_ += N - 1;
    }

    /// Appends the UTF-8 form of `text` with the escapes of `escape`.
    void append(const XMLCh *text, Escape escape)
    {
        if (text == nullptr) {
            return;
        }
        const std::size_t length = xercesc::XMLString::stringLen(text);
        char *const begin = reserve(length * kMostPerUnit);
        char *to = begin;
        const auto *table = escape == Escape::Text        ? &escapes.text
                            : escape == Escape::Attribute ? &escapes.attribute
                                                          : nullptr;
        for (std::size_t i = 0; i < length; ++i) {
            const char32_t unit = text[i];
            if (unit < 0x80) {
                const char *replacement = table != nullptr ? (*table)[unit] : nullptr;
                if (replacement == nullptr) {
                    *to++ = static_cast<char>(unit);
                } else {
                    const std::size_t size = std::strlen(replacement);
                    std::memcpy(to, replacement, size);
                    to += size;
                }
            } else if (unit < 0x800) {
                *to++ = static_cast<char>(0xC0 | (unit >> 6));
                *to++ = static_cast<char>(0x80 | (unit & 0x3F));
            } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00
                       && text[i + 1] < 0xE000) {
                const char32_t code = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
                *to++ = static_cast<char>(0xF0 | (code >> 18));
                *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                *to++ = static_cast<char>(0xE0 | (unit >> 12));
                *to++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        used_ += static_cast<std::size_t>(to - begin);
    }

    const xercesc::DOMNode *const start_;
    const bool exclusive_;
    const bool comments_;
    std::vector<const xercesc::DOMNode *> excluded_; ///< sorted
    std::vector<std::u16string> inclusivePrefixes_;

    // Where the walk stands: the node, and whether it was entered and is now left.
    const xercesc::DOMNode *node_ = nullptr;
    bool leaving_ = false;
    bool done_ = false;
    bool afterDocumentElement_ = false;

    // The declarations in scope, and (exclusive) those written, with where each open element's
    // begin; the element being written's declarations and other attributes.
    std::vector<Binding> inScope_;
    std::vector<std::size_t> inScopeMarks_;
    std::vector<Binding> rendered_;
    std::vector<std::size_t> renderedMarks_;
    std::vector<Binding> written_;
    std::vector<const xercesc::DOMAttr *> attributes_;
    std::vector<const xercesc::DOMAttr *> inherited_; ///< xml: attributes of the ancestors

    // The bytes made and not yet read: from `consumed_` to `used_`.
    std::vector<char> buffer_ = std::vector<char>(kPiece + 4096);
    std::size_t used_ = 0;
    std::size_t consumed_ = 0;
};

namespace {

bool declaresEmptyDefault(const xercesc::DOMNode *element)
{
    const xercesc::DOMNamedNodeMap *attributes = element->getAttributes();
    const XMLSize_t count = attributes != nullptr ? attributes->getLength() : 0;
    for (XMLSize_t i = 0; i < count; ++i) {
        const auto *attribute = static_cast<const xercesc::DOMAttr *>(attributes->item(i));
        if (attribute->getPrefix() == nullptr
            && same(attribute->getNamespaceURI(), xercesc::XMLUni::fgXMLNSURIName)) {
            const XMLCh *value = attribute->getValue();
            if (value == nullptr || *value == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool CanonicalWriter::matchesLibrary(const xercesc::DOMNode *start, const Options &options)
{
    if (!options.exclusive) {
        return true;
    }
    for (const xercesc::DOMNode *up = start->getParentNode(); up != nullptr;
         up = up->getParentNode()) {
        if (up->getNodeType() == xercesc::DOMNode::ELEMENT_NODE && declaresEmptyDefault(up)) {
            return false;
        }
    }
    // Every element below the start, in document order, without recursion.
    const xercesc::DOMNode *node = start;
    while (node != nullptr) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE && declaresEmptyDefault(node)) {
            return false;
        }
        const xercesc::DOMNode *next = node->getFirstChild();
        while (next == nullptr && node != start) {
            next = node->getNextSibling();
            if (next == nullptr) {
                node = node->getParentNode();
            }
        }
        node = next;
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
