#pragma once

#include "canonical_form.h"

#include <xercesc/util/XercesDefs.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orvalen::plugin::xml::internal {

/// The bytes of the SMEV normal form made from the nodes of a tree as they are met in document
/// order, byte for byte as `XSECCanonSMEV` writes them: generated prefixes ns1, ns2, ...
/// declared where a namespace is first needed, source declarations dropped, namespaced
/// attributes (by namespace, then local name) before the others (by local name), text that
/// holds only white space left out, every element with a start and an end tag. A text is
/// handed over in pieces and judged whole; `endText` closes it. The bytes are appended to a
/// buffer the caller takes them from.
///
/// The strings handed over are the parser's own and must outlive the form. Every element
/// must have a namespace: CryptoException 30037 naming the element otherwise.
class SmevForm final
{
public:
    SmevForm();

    SmevForm(const SmevForm &) = delete;
    SmevForm &operator=(const SmevForm &) = delete;

    /// An element's start tag: its namespace, local and qualified name, and its attributes
    /// with the namespace declarations among them; `attributes` is reordered.
    void startElement(const XMLCh *namespaceUri,
                      const XMLCh *localName,
                      const XMLCh *qualifiedName,
                      std::vector<CanonicalAttribute> &attributes);

    void endElement();

    /// A piece of the current text.
    void text(const XMLCh *characters, std::size_t length);

    /// The current text ends (at markup); it is written unless it holds only white space.
    void endText();

    /// The bytes made and not yet taken.
    const char *data() const { return buffer_.data() + consumed_; }

    std::size_t size() const { return used_ - consumed_; }

    /// Takes `count` of the bytes made.
    void consume(std::size_t count);

private:
    struct Declaration
    {
        const XMLCh *uri;
        std::size_t length;
        unsigned number; ///< the n of the prefix "ns<n>"
    };

    /// The number of the prefix the namespace has in scope; 0 when it has none.
    unsigned prefixOf(const XMLCh *uri, std::size_t length) const;
    unsigned declare(const XMLCh *uri);
    void putPrefixed(unsigned number, const XMLCh *localName);
    char *reserve(std::size_t size);
    void put(const char *text, std::size_t size);
    void append(const XMLCh *text, std::size_t length, bool attribute);

    // The namespaces declared in scope, with where each open element's begin, and the
    // declarations of the element being written.
    std::vector<Declaration> inScope_;
    std::vector<std::size_t> marks_;
    unsigned counter_ = 0;
    std::vector<CanonicalAttribute> namespaced_;
    std::vector<CanonicalAttribute> plain_;
    // The generated names of the open elements, for their end tags.
    std::vector<std::pair<unsigned, const XMLCh *>> names_;

    // The pieces of a text that held only white space so far, and whether it was written.
    std::vector<std::pair<const XMLCh *, std::size_t>> blank_;
    bool textWritten_ = false;

    // The bytes made and not yet taken: from `consumed_` to `used_`.
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::size_t consumed_ = 0;
};

} // namespace orvalen::plugin::xml::internal
