#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace orvalen::plugin::xml::internal {

/// One attribute of an element as the canonical form needs it, namespace declarations
/// included; the strings are the parser's own. A missing prefix or namespace is null.
struct CanonicalAttribute
{
    const XMLCh *name;
    const XMLCh *prefix;
    const XMLCh *localName;
    const XMLCh *uri;
    const XMLCh *value;
};

/// Where a comment or processing instruction stands: inside the document element, or
/// before or after it (then set apart from it by a line break).
enum class Placement { Inside, BeforeRoot, AfterRoot };

/// The bytes of Canonical XML 1.0 or Exclusive XML Canonicalization 1.0 made from the nodes
/// of a tree as they are met in document order, byte for byte as XML-Security-C's
/// canonicaliser writes them in its namespace-stack mode: the namespaces in scope and those
/// written kept on stacks, names compared as UTF-16 strings, the bytes appended to a buffer
/// the caller takes them from.
class CanonicalForm final
{
public:
    /// `inclusivePrefixes` (exclusive only): the prefixes treated as in inclusive
    /// canonicalisation ("#default" for the default namespace), separated by white space.
    /// With `copyNames`, the namespace declarations are copied, for callers whose strings
    /// live only during the call that hands them over.
    CanonicalForm(bool exclusive,
                  bool comments,
                  const std::string &inclusivePrefixes,
                  bool copyNames = false);

    CanonicalForm(const CanonicalForm &) = delete;
    CanonicalForm &operator=(const CanonicalForm &) = delete;

    /// Before the first element: a declaration or (inclusive) an xml: attribute of an
    /// ancestor of the start element, outermost first. The strings must outlive the form.
    void addAncestor(const CanonicalAttribute &attribute);

    /// An element's start tag; `attributes` is reordered. `top`: the first element written.
    void startElement(const XMLCh *name,
                      const XMLCh *prefix,
                      std::vector<CanonicalAttribute> &attributes,
                      bool top);

    void endElement(const XMLCh *name);

    void text(const XMLCh *characters, std::size_t length);

    void comment(const XMLCh *value, Placement placement);

    void instruction(const XMLCh *target, const XMLCh *data, Placement placement);

    /// The bytes made and not yet taken.
    const char *data() const { return buffer_.data() + consumed_; }

    std::size_t size() const { return used_ - consumed_; }

    /// Takes `count` of the bytes made.
    void consume(std::size_t count);

private:
    struct Binding
    {
        const XMLCh *prefix; ///< empty for the default namespace
        const XMLCh *uri;
    };

    static const XMLCh *
    lookup(const std::vector<Binding> &stack, std::size_t end, const XMLCh *prefix);
    static bool isDeclaration(const CanonicalAttribute &attribute);
    Binding declarationOf(const CanonicalAttribute &attribute);
    void inherit(const CanonicalAttribute &attribute);
    void readPrefixList(const std::string &list);
    void allInScope();
    void exclusiveDeclarations(const XMLCh *elementPrefix);
    bool listed(const XMLCh *prefix) const;
    void consider(const XMLCh *prefix);
    char *reserve(std::size_t size);
    void put(const char *text, std::size_t size);
    enum class Escape { None, Text, Attribute };
    void append(const XMLCh *text, std::size_t length, Escape escape);
    void append(const XMLCh *text, Escape escape);

    const bool exclusive_;
    const bool comments_;
    const bool copyNames_;
    std::vector<std::u16string> inclusivePrefixes_;

    // The declarations in scope and (exclusive) those written, with where each open
    // element's begin; the element being written's declarations and other attributes.
    std::vector<Binding> inScope_;
    std::vector<std::size_t> inScopeMarks_;
    std::vector<Binding> rendered_;
    std::vector<std::size_t> renderedMarks_;
    std::vector<Binding> written_;
    std::vector<CanonicalAttribute> ordinary_;
    std::vector<CanonicalAttribute> inherited_; ///< xml: attributes of the ancestors
    // Copies of the declarations in scope, with how many each open element made.
    std::deque<std::u16string> names_;
    std::vector<std::size_t> namesMarks_;

    // The bytes made and not yet taken: from `consumed_` to `used_`.
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::size_t consumed_ = 0;
};

} // namespace orvalen::plugin::xml::internal
