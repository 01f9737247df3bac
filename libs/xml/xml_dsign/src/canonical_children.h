#pragma once

#include "canonical_text.h"

#include <cstddef>
#include <memory>
#include <ostream>

namespace orvalen::plugin::xml::internal {

/// The content of a document element, kept as the exclusive canonical text it was written in
/// instead of as a tree, for a document that is only to be written out again: writing it
/// gives the bytes Xerces' serialiser gives for the tree parsed from that text.
class CanonicalChildren final
{
public:
    /// The content that lies in `text` from the end of the document element's start tag,
    /// which begins at `element`, to `end`, holding `signatures` elements of the local name
    /// Signature.
    CanonicalChildren(std::unique_ptr<CanonicalText> text,
                      std::size_t element,
                      std::size_t end,
                      unsigned signatures);

    CanonicalChildren(const CanonicalChildren &) = delete;
    CanonicalChildren &operator=(const CanonicalChildren &) = delete;

    unsigned signatures() const { return signatures_; }

    /// Writes the content into `out` in UTF-8, as the serialiser does; each piece of the text
    /// goes back to the system once written, so this is done once. A failed write is left in
    /// the stream's state.
    void write(std::ostream &out);

private:
    std::unique_ptr<CanonicalText> text_;
    std::size_t element_;
    std::size_t end_;
    unsigned signatures_;
};

} // namespace orvalen::plugin::xml::internal
