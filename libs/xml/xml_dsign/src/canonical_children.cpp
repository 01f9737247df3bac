/*
 * Replays the kept text through a CanonicalMarkup into the output stream, then lets the text go;
 * the empty pointer left behind marks the content as written.
 */
#include "canonical_children.h"

#include "canonical_markup.h"

#include <stdexcept>

namespace orvalen::plugin::xml::internal {

CanonicalChildren::CanonicalChildren(std::unique_ptr<CanonicalText> text,
                                     std::size_t element,
                                     std::size_t end,
                                     unsigned signatures)
    : text_(std::move(text))
    , element_(element)
    , end_(end)
    , signatures_(signatures)
{}

void CanonicalChildren::write(std::ostream &out)
{
    if (!text_) {
        throw std::logic_error("the document element's content was written before");
    }
    CanonicalMarkup markup(&out);
    // The range begins at the document element's start tag, so the markup reader meets that tag
    // before the content.
    text_->read(
        element_, end_, [&](const char *data, std::size_t size) { markup.read(data, size); }, true);
    text_.reset();
}

} // namespace orvalen::plugin::xml::internal
