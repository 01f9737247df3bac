#pragma once

#include <xercesc/dom/DOMNode.hpp>

#include <cstddef>
#include <memory>

namespace orvalen::plugin::xml::internal {

/// The SMEV normal form of the exclusive canonical form (without comments) of a Xerces DOM
/// tree read again, made from the tree itself: byte for byte what `XSECCanonSMEV` writes of
/// the document the parser makes of that canonical form, without writing or parsing it. The
/// tree is walked once, the namespaces in scope kept on a stack, names compared as the
/// parser's own strings, and the UTF-8 bytes made piece by piece as the reader asks for them.
///
/// Read again, a text is all the character data between two tags or processing instructions
/// (comments, CDATA section bounds and entity references are gone), and every node has the
/// namespace its prefix is bound to by the declarations in scope.
class SmevWriter final
{
public:
    /// Whether the writer gives those bytes for the subtree of `start` (a document or an
    /// element) canonicalised with any inclusive prefix list: it does where the project's
    /// canonical writer writes the form, the tree is XML 1.0, every element and attribute has
    /// the namespace its prefix is bound to in scope and no two attributes of an element have
    /// the same, no declaration binds a reserved prefix or namespace or undeclares a prefix,
    /// and every text, value and processing instruction holds only characters XML 1.0 allows
    /// (the form read again then parses). Otherwise the form must be written and read again.
    static bool matchesReadForm(const xercesc::DOMNode *start);

    /// `start` (a document or an element) must outlive the writer and stay unchanged while it
    /// is read.
    explicit SmevWriter(const xercesc::DOMNode *start);
    ~SmevWriter();

    SmevWriter(const SmevWriter &) = delete;
    SmevWriter &operator=(const SmevWriter &) = delete;

    /// Copies the next bytes of the form into `buffer`, at most `size`; 0 at the end. An element
    /// without namespace raises CryptoException 30037 naming it.
    std::size_t read(char *buffer, std::size_t size);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvalen::plugin::xml::internal
