#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalen::plugin::xml::internal {

/// Reads the markup of an exclusive canonical form (what `canonicalizeXml` writes without
/// comments) as it comes, a part at a time. That form is regular: every start tag ends in ">"
/// outside the double quotes of its attribute values, each attribute follows one space, every
/// element has its end tag, text holds no "<", and a processing instruction ends at the first
/// "?>". Texts and attribute values are escaped as Xerces' serialiser escapes them.
///
/// Without an output it finds, in a whole canonical form, where the document element begins
/// and where its content lies, and notes what the tree made from it would be refused or
/// counted for.
///
/// With an output, it reads the document element and its content and writes the content as
/// Xerces' serialiser writes the tree parsed from that text, in UTF-8 without pretty printing.
/// The serialiser writes an element without children as "<name .../>", the attributes of an
/// element in the order of their qualified names (as the parsed tree keeps them), and puts in
/// namespace declarations by its own reckoning: before the attributes, the element's own when
/// it finds that binding not yet written, and in front of a prefixed attribute its prefix's
/// when that is not yet written; a declaration among the attributes whose prefix it already
/// wrote on the element is left out. The document element's start tag is read for the
/// namespaces in scope and for those the serialiser wrote there, and is not written.
class CanonicalMarkup final
{
public:
    /// `out` (when given) must outlive the reading; a failed write is the stream's state.
    explicit CanonicalMarkup(std::ostream *out = nullptr);

    /// Reads the next bytes.
    void read(const char *data, std::size_t size);

    /// Where the document element's start tag begins, and where its content begins and ends
    /// (just after that tag, and at its end tag); none until they were read. Without an
    /// output only.
    std::optional<std::size_t> documentElementBegin() const { return elementBegin_; }

    std::optional<std::size_t> contentBegin() const { return contentBegin_; }

    std::optional<std::size_t> contentEnd() const { return contentEnd_; }

    /// How many elements inside the document element have the local name Signature.
    unsigned signatures() const { return signatures_; }

    /// The largest number of attributes (namespace declarations included) on one element.
    std::size_t mostAttributes() const { return mostAttributes_; }

    /// Whether the namespace parser takes every tag read so far: no element repeats an
    /// attribute and every prefix is declared. Without an output only.
    bool wellFormed() const { return wellFormed_; }

private:
    enum class State {
        Text,
        Open,        ///< after "<", which is held back
        StartTag,    ///< in a start tag, outside quotes
        Quoted,      ///< in an attribute value
        Ended,       ///< after a start tag's ">", which is held back
        EndedOpen,   ///< after a start tag's ">" and a "<", both held back
        EndTag,      ///< in an end tag that is written
        SkippedEnd,  ///< in the end tag of an element written as "<name .../>"
        Instruction, ///< in a processing instruction
        Question,    ///< in a processing instruction, after "?"
    };

    using Binding = std::pair<std::string, std::optional<std::string>>;

    /// What one open element adds: the namespaces its tag declares, and the bindings the
    /// serialiser noted for it (a prefix may be noted with no namespace).
    struct Frame
    {
        std::vector<Binding> declared;
        std::vector<Binding> noted;
    };

    void startTagRead(bool empty);
    /// Reads the name, the attributes and the declarations of the tag in `tag_`.
    std::string_view readTag(Frame &frame);
    void checkTag(std::string_view name);
    void writeStartTag(std::string_view name, Frame &frame, bool empty);
    std::optional<std::string_view> namespaceOf(std::string_view prefix) const;
    bool boundInWriting(std::string_view prefix, const std::optional<std::string_view> &uri) const;
    bool defaultNamespaceInWriting() const;
    void put(const char *text, std::size_t size);

    std::ostream *out_;
    State state_ = State::Text;
    std::size_t offset_ = 0;   ///< bytes read before the current part
    std::size_t tagBegin_ = 0; ///< where the current "<" lies
    std::size_t tagEnd_ = 0;   ///< where the current start tag's ">" lies
    std::size_t depth_ = 0;    ///< elements open
    // The start tag being read: its local name so far (enough of it to tell "Signature"),
    // whether the name has ended, how many attributes it has and, with an output, its text.
    std::string localName_;
    bool nameEnded_ = false;
    std::size_t attributes_ = 0;
    std::string tag_;

    // With an output: the open elements, the attributes of the tag being written and what
    // it writes.
    std::vector<Frame> frames_;
    std::vector<std::pair<std::string_view, std::string_view>> tagAttributes_;
    std::vector<std::string_view> names_;
    std::string written_;

    std::optional<std::size_t> elementBegin_;
    std::optional<std::size_t> contentBegin_;
    std::optional<std::size_t> contentEnd_;
    unsigned signatures_ = 0;
    std::size_t mostAttributes_ = 0;
    bool wellFormed_ = true;
};

} // namespace orvalen::plugin::xml::internal
