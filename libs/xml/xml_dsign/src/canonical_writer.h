#pragma once

#include <xercesc/dom/DOMNode.hpp>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvalen::plugin::xml::internal {

/// The W3C Canonical XML 1.0 or Exclusive XML Canonicalization 1.0 form of a Xerces DOM tree,
/// byte for byte as XML-Security-C's canonicaliser writes it in its namespace-stack mode. The
/// tree is walked once, the namespaces in scope and those written kept on stacks as the walk
/// goes, names compared as the parser's own UTF-16 strings, and the UTF-8 bytes made piece by
/// piece as the reader asks for them, so the whole form is never held.
///
/// The node-set is the start node and everything below it (a document: its document element
/// and the comments and processing instructions beside it), without the subtrees of the
/// `excluded` nodes (what the enveloped-signature transform or the filter that leaves out
/// signatures takes away).
class CanonicalWriter final
{
public:
    struct Options
    {
        bool exclusive = false;
        bool comments = false;
        /// Exclusive only: the prefixes treated as in inclusive canonicalisation ("#default"
        /// for the default namespace), separated by white space.
        std::string inclusivePrefixes;
    };

    /// Whether the writer gives the library's bytes for this tree in this mode. It does for
    /// every tree the parser makes, except where an element of the tree or one of the start
    /// element's ancestors has an attribute whose name begins with "xmlns" without declaring a
    /// namespace, or, in exclusive mode, declares the default namespace empty (xmlns=""): the
    /// library writes those by rules of its own.
    static bool matchesLibrary(const xercesc::DOMNode *start, const Options &options);

    /// `start` (a document or an element) and the excluded nodes must outlive the writer and
    /// stay unchanged while it is read.
    CanonicalWriter(const xercesc::DOMNode *start,
                    Options options,
                    std::vector<const xercesc::DOMNode *> excluded = {});
    ~CanonicalWriter();

    CanonicalWriter(const CanonicalWriter &) = delete;
    CanonicalWriter &operator=(const CanonicalWriter &) = delete;

    /// Copies the next bytes of the form into `buffer`, at most `size`; 0 at the end.
    std::size_t read(char *buffer, std::size_t size);

    /// Writes the rest of the form to `out` in pieces of some kilobytes.
    void write(std::ostream &out);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvalen::plugin::xml::internal
