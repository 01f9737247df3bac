/*
 * Works out which element a same-document signature reference names, and whether that name is
 * unique in a tree. `referenceTarget` turns a URI into a kind and an Id, `countIdCarriers` walks
 * the tree raising the counts of values the caller has already put in the map, and `repeatedId`
 * picks out a value counted more than once. The map is the only state passed between the steps, so
 * it must be seeded before the walk.
 */
#include "id_attributes.h"

#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace orvalen::plugin::xml::internal {

namespace {

bool idAttribute(const xercesc::DOMAttr *attribute)
{
    const XMLCh *local = attribute->getLocalName();
    // The local name is null for an attribute created without namespace support. The full name is
    // compared then, so a prefixed "wsu:Id" created that way does not match.
    const std::u16string_view name(local ? local : attribute->getName());
    return name == u"Id" || name == u"id" || name == u"ID";
}

} // namespace

void countIdCarriers(const xercesc::DOMElement *element, std::map<std::u16string, unsigned> &counts)
{
    // An explicit stack: documents are deep enough to matter for recursion.
    std::vector<const xercesc::DOMElement *> pending;
    // Holds addresses of counters inside `counts`, one per value; they stay valid because the walk
    // inserts nothing into the map.
    std::vector<const unsigned *> counted;
    if (element) {
        pending.push_back(element);
    }
    while (!pending.empty()) {
        const xercesc::DOMElement *current = pending.back();
        pending.pop_back();
        const xercesc::DOMNamedNodeMap *attributes = current->getAttributes();
        // The values this element has been counted for already: few, so a short list.
        counted.clear();
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
            const auto *attribute = static_cast<const xercesc::DOMAttr *>(attributes->item(i));
            if (!idAttribute(attribute)) {
                continue;
            }
            // A lookup that never inserts: a value the caller did not seed is passed over.
            const auto found = counts.find(attribute->getValue());
            if (found != counts.end()
                && std::find(counted.begin(), counted.end(), &found->second) == counted.end()) {
                ++found->second;
                counted.push_back(&found->second);
            }
        }
        for (const xercesc::DOMElement *child = current->getFirstElementChild(); child;
             child = child->getNextElementSibling()) {
            pending.push_back(child);
        }
    }
}

ReferenceTarget referenceTarget(const std::wstring &uri)
{
    using Kind = ReferenceTarget::Kind;
    if (uri.empty()) {
        return {Kind::Document, {}};
    }
    if (uri[0] != L'#') {
        return {Kind::External, {}};
    }
    static const std::wstring xpointer = L"#xpointer";
    if (uri.compare(0, xpointer.size(), xpointer) != 0) {
        return {Kind::Id, uri.substr(1)};
    }
    const std::wstring rest = uri.substr(xpointer.size());
    if (rest == L"(/)") {
        return {Kind::Document, {}};
    }
    static const std::wstring idOpen = L"(id('";
    if (rest.compare(0, idOpen.size(), idOpen) != 0) {
        return {Kind::Refused, {}};
    }
    const std::size_t close = rest.find(L'\'', idOpen.size());
    if (close == std::wstring::npos) {
        return {Kind::Refused, {}};
    }
    // For "#xpointer(id('a1'))", `rest` is "(id('a1'))": the closing quote is at 7, and the two
    // characters from 5 give "a1".
    return {Kind::Id, rest.substr(idOpen.size(), close - idOpen.size())};
}

boost::optional<std::u16string> repeatedId(const std::map<std::u16string, unsigned> &counts)
{
    // The map is sorted, so the value returned is the lowest by code unit, not the first in the
    // document.
    for (const auto &count : counts) {
        if (count.second > 1) {
            return count.first;
        }
    }
    return boost::none;
}

} // namespace orvalen::plugin::xml::internal
