#pragma once

#include <boost/optional.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <map>
#include <string>

namespace orvalen::plugin::xml::internal {

/// Counts, for every value already in `counts`, the elements of the tree below and with
/// `element` that carry it in an attribute the signature library takes for an Id ("Id",
/// "id" or "ID", in any namespace). An element that carries a value in several such
/// attributes (wsu:Id and Id alike) is one carrier of it.
void countIdCarriers(const xercesc::DOMElement *element, std::map<std::u16string, unsigned> &counts);

/// What a reference's URI names, read as the signature library reads it.
struct ReferenceTarget
{
    enum class Kind {
        /// "" or "#xpointer(/)": the whole document.
        Document,
        /// An element by its Id (`id`).
        Id,
        /// A form the library refuses or cannot read safely.
        Refused,
        /// Not a same-document reference.
        External,
    };

    Kind kind;
    std::wstring id;
};

/// The library takes "#xpointer" followed by "(/)" as the document and "(id('" as an Id that
/// runs to the next quote, whatever follows it; any other "#xpointer" form is refused, and
/// every other "#name" names the Id "name". An Id quote that is never closed is refused: the
/// library would read past the end of the text.
ReferenceTarget referenceTarget(const std::wstring &uri);

/// The first value of `counts` that more than one element carries, if any (the empty value
/// among them).
boost::optional<std::u16string> repeatedId(const std::map<std::u16string, unsigned> &counts);

} // namespace orvalen::plugin::xml::internal
