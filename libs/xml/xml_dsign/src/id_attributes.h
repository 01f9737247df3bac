#pragma once

#include <xercesc/dom/DOMElement.hpp>

#include <map>
#include <string>

namespace orvalen::plugin::xml::internal {

/// Counts, for every value already in `counts`, the elements of the tree below and with
/// `element` that carry it in an attribute the
/// signature library takes for an Id ("Id", "id" or "ID", in any namespace).
void countIdCarriers(const xercesc::DOMElement *element, std::map<std::u16string, unsigned> &counts);

/// The first value of `counts` that more than one element carries, or "".
std::u16string repeatedId(const std::map<std::u16string, unsigned> &counts);

} // namespace orvalen::plugin::xml::internal
