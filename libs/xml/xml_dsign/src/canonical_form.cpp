#include "canonical_form.h"

#include "canonical_escapes.h"

#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <algorithm>
#include <cstring>

namespace orvalen::plugin::xml::internal {

namespace {

const XMLCh noText[] = {0};
const XMLCh xmlPrefix[] = u"xml";

/// Where a UTF-16 code unit stands in the order of code points (the order of the UTF-8
/// bytes the library sorts by): surrogates, which make the characters above U+FFFF, after
/// U+E000 to U+FFFF.
int rank(XMLCh unit)
{
    if (unit >= 0xD800 && unit < 0xE000) {
        return unit + 0x2000;
    }
    if (unit >= 0xE000) {
        return unit - 0x800;
    }
    return unit;
}

/// Xerces' strings compared in code point order; none is the empty string.
int compare(const XMLCh *a, const XMLCh *b)
{
    if (a == b) {
        return 0;
    }
    a = a != nullptr ? a : noText;
    b = b != nullptr ? b : noText;
    for (; *a != 0 && *a == *b; ++a, ++b) {}
    return rank(*a) - rank(*b);
}

bool same(const XMLCh *a, const XMLCh *b)
{
    return compare(a, b) == 0;
}

/// The library's order of attributes: those without a namespace first, by local name;
/// the others by their namespace name and local name written one after the other (so
/// "urn:ab" "item" comes before "urn:a" "e").
bool joinedBefore(const XMLCh *a1, const XMLCh *a2, const XMLCh *b1, const XMLCh *b2)
{
    a2 = a2 != nullptr ? a2 : noText;
    b2 = b2 != nullptr ? b2 : noText;
    for (;;) {
        if (*a1 == 0 && a1 != a2) {
            a1 = a2;
            a2 = noText;
            continue;
        }
        if (*b1 == 0 && b1 != b2) {
            b1 = b2;
            b2 = noText;
            continue;
        }
        if (*a1 != *b1 || *a1 == 0) {
            return rank(*a1) < rank(*b1);
        }
        ++a1;
        ++b1;
    }
}

const XMLCh *localNameOf(const CanonicalAttribute &attribute)
{
    return attribute.localName != nullptr ? attribute.localName : attribute.name;
}

bool attributeBefore(const CanonicalAttribute &a, const CanonicalAttribute &b)
{
    const bool aHas = a.uri != nullptr && *a.uri != 0;
    const bool bHas = b.uri != nullptr && *b.uri != 0;
    if (aHas != bHas) {
        return bHas;
    }
    if (!aHas) {
        return compare(localNameOf(a), localNameOf(b)) < 0;
    }
    return joinedBefore(a.uri, localNameOf(a), b.uri, localNameOf(b));
}

bool inXmlNamespace(const CanonicalAttribute &attribute)
{
    return same(attribute.uri, xercesc::XMLUni::fgXMLURIName);
}

} // namespace

CanonicalForm::CanonicalForm(bool exclusive,
                             bool comments,
                             const std::string &inclusivePrefixes,
                             bool copyNames)
    : exclusive_(exclusive)
    , comments_(comments)
    , copyNames_(copyNames)
    , buffer_(64 * 1024)
{
    if (exclusive_) {
        readPrefixList(inclusivePrefixes);
    }
}

void CanonicalForm::readPrefixList(const std::string &list)
{
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t begin = list.find_first_not_of(" \t\r\n", at);
        if (begin == std::string::npos) {
            break;
        }
        std::size_t end = list.find_first_of(" \t\r\n", begin);
        end = end == std::string::npos ? list.size() : end;
        const std::string token = list.substr(begin, end - begin);
        std::u16string prefix;
        if (token != "#default") {
            // A prefix list in a signature is ASCII in practice; other bytes are taken as
            // the local code page takes them.
            XMLCh *wide = xercesc::XMLString::transcode(token.c_str());
            prefix = wide;
            xercesc::XMLString::release(&wide);
        }
        inclusivePrefixes_.push_back(std::move(prefix));
        at = end;
    }
}

bool CanonicalForm::isDeclaration(const CanonicalAttribute &attribute)
{
    return same(attribute.uri, xercesc::XMLUni::fgXMLNSURIName);
}

CanonicalForm::Binding CanonicalForm::declarationOf(const CanonicalAttribute &attribute)
{
    const XMLCh *prefix =
        attribute.prefix != nullptr && *attribute.prefix != 0 ? attribute.localName : noText;
    const XMLCh *value = attribute.value != nullptr ? attribute.value : noText;
    if (copyNames_) {
        names_.emplace_back(prefix);
        prefix = names_.back().c_str();
        names_.emplace_back(value);
        value = names_.back().c_str();
    }
    return {prefix, value};
}

/// An xml: attribute of an ancestor, which inclusive canonicalisation puts on the start
/// element unless an inner one of the same name does.
void CanonicalForm::inherit(const CanonicalAttribute &attribute)
{
    for (auto &held : inherited_) {
        if (same(localNameOf(held), localNameOf(attribute))) {
            held = attribute;
            return;
        }
    }
    inherited_.push_back(attribute);
}

void CanonicalForm::addAncestor(const CanonicalAttribute &attribute)
{
    if (isDeclaration(attribute)) {
        inScope_.push_back(declarationOf(attribute));
    } else if (!exclusive_ && inXmlNamespace(attribute)) {
        inherit(attribute);
    }
}

const XMLCh *
CanonicalForm::lookup(const std::vector<Binding> &stack, std::size_t end, const XMLCh *prefix)
{
    for (std::size_t i = end; i-- > 0;) {
        if (same(stack[i].prefix, prefix)) {
            return stack[i].uri;
        }
    }
    return nullptr;
}

void CanonicalForm::startElement(const XMLCh *name,
                                 const XMLCh *prefix,
                                 std::vector<CanonicalAttribute> &attributes,
                                 bool top)
{
    inScopeMarks_.push_back(inScope_.size());
    renderedMarks_.push_back(rendered_.size());
    namesMarks_.push_back(names_.size());
    const std::size_t outer = inScope_.size();
    ordinary_.clear();
    for (const CanonicalAttribute &attribute : attributes) {
        if (isDeclaration(attribute)) {
            inScope_.push_back(declarationOf(attribute));
        } else {
            ordinary_.push_back(attribute);
        }
    }
    if (top && !inherited_.empty()) {
        const std::size_t own = ordinary_.size();
        for (const CanonicalAttribute &attribute : inherited_) {
            const auto end = ordinary_.begin() + static_cast<std::ptrdiff_t>(own);
            const bool present =
                std::any_of(ordinary_.begin(), end, [&](const CanonicalAttribute &mine) {
                    return inXmlNamespace(mine) && same(localNameOf(mine), localNameOf(attribute));
                });
            if (!present) {
                ordinary_.push_back(attribute);
            }
        }
    }
    written_.clear();
    if (exclusive_) {
        exclusiveDeclarations(prefix);
    } else if (top) {
        allInScope();
    } else {
        for (std::size_t i = outer; i < inScope_.size(); ++i) {
            const Binding &own = inScope_[i];
            const XMLCh *before = lookup(inScope_, outer, own.prefix);
            if (!same(before, own.uri) && !same(own.prefix, xmlPrefix)) {
                written_.push_back(own);
            }
        }
    }
    std::sort(written_.begin(), written_.end(), [](const Binding &a, const Binding &b) {
        return compare(a.prefix, b.prefix) < 0;
    });
    if (ordinary_.size() > 1) {
        std::sort(ordinary_.begin(), ordinary_.end(), attributeBefore);
    }

    put("<", 1);
    append(name, Escape::None);
    for (const Binding &binding : written_) {
        if (*binding.prefix == 0) {
            put(" xmlns", 6);
        } else {
            put(" xmlns:", 7);
            append(binding.prefix, Escape::None);
        }
        put("=\"", 2);
        append(binding.uri, Escape::Attribute);
        put("\"", 1);
    }
    for (const CanonicalAttribute &attribute : ordinary_) {
        put(" ", 1);
        append(attribute.name, Escape::None);
        put("=\"", 2);
        append(attribute.value, Escape::Attribute);
        put("\"", 1);
    }
    put(">", 1);
}

/// Inclusive, at the top of the output: every namespace in scope but the empty default.
void CanonicalForm::allInScope()
{
    std::vector<std::pair<const XMLCh *, std::size_t>> order;
    order.reserve(inScope_.size());
    for (std::size_t i = 0; i < inScope_.size(); ++i) {
        order.emplace_back(inScope_[i].prefix, i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return compare(a.first, b.first) < 0;
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && same(order[i].first, order[i + 1].first)) {
            continue; // an inner declaration of the same prefix follows
        }
        const Binding &binding = inScope_[order[i].second];
        if ((*binding.prefix == 0 && *binding.uri == 0) || same(binding.prefix, xmlPrefix)) {
            continue;
        }
        written_.push_back(binding);
    }
}

void CanonicalForm::exclusiveDeclarations(const XMLCh *elementPrefix)
{
    consider(elementPrefix != nullptr ? elementPrefix : noText);
    for (const CanonicalAttribute &attribute : ordinary_) {
        if (attribute.prefix != nullptr && *attribute.prefix != 0) {
            consider(attribute.prefix);
        }
    }
    for (const std::u16string &prefix : inclusivePrefixes_) {
        consider(prefix.c_str());
    }
}

bool CanonicalForm::listed(const XMLCh *prefix) const
{
    return std::any_of(inclusivePrefixes_.begin(),
                       inclusivePrefixes_.end(),
                       [&](const std::u16string &item) { return same(item.c_str(), prefix); });
}

/// Writes the declaration of `prefix` in scope unless an element written above wrote the
/// same. A prefix of the inclusive list follows the inclusive rule, where no declaration and
/// none written count as the empty default namespace; any other follows the library's
/// exclusive rule, where an empty default namespace declared in the tree is written once
/// even when no default namespace was written before.
void CanonicalForm::consider(const XMLCh *prefix)
{
    if (same(prefix, xmlPrefix)) {
        return;
    }
    for (const Binding &binding : written_) {
        if (same(binding.prefix, prefix)) {
            return;
        }
    }
    const bool inclusive = listed(prefix);
    const bool isDefault = *prefix == 0;
    // The binding in scope holds strings that live as long as it does, which `prefix` may not.
    const Binding *found = nullptr;
    for (std::size_t i = inScope_.size(); i-- > 0 && found == nullptr;) {
        if (same(inScope_[i].prefix, prefix)) {
            found = &inScope_[i];
        }
    }
    Binding binding{noText, noText};
    if (found != nullptr) {
        binding = *found;
    } else if (!inclusive || !isDefault) {
        return;
    }
    const XMLCh *shown = lookup(rendered_, rendered_.size(), prefix);
    if (shown == nullptr && inclusive && isDefault) {
        shown = noText;
    }
    if (shown != nullptr && same(shown, binding.uri)) {
        return;
    }
    rendered_.push_back(binding);
    written_.push_back(binding);
}

void CanonicalForm::endElement(const XMLCh *name)
{
    put("</", 2);
    append(name, Escape::None);
    put(">", 1);
    inScope_.resize(inScopeMarks_.back());
    inScopeMarks_.pop_back();
    rendered_.resize(renderedMarks_.back());
    renderedMarks_.pop_back();
    names_.resize(namesMarks_.back());
    namesMarks_.pop_back();
}

void CanonicalForm::text(const XMLCh *characters, std::size_t length)
{
    append(characters, length, Escape::Text);
}

void CanonicalForm::comment(const XMLCh *value, Placement placement)
{
    if (!comments_) {
        return;
    }
    if (placement == Placement::AfterRoot) {
        put("\n", 1);
    }
    put("<!--", 4);
    append(value, Escape::None);
    put("-->", 3);
    if (placement == Placement::BeforeRoot) {
        put("\n", 1);
    }
}

void CanonicalForm::instruction(const XMLCh *target, const XMLCh *data, Placement placement)
{
    if (placement == Placement::AfterRoot) {
        put("\n", 1);
    }
    put("<?", 2);
    append(target, Escape::None);
    if (data != nullptr && *data != 0) {
        put(" ", 1);
        append(data, Escape::None);
    }
    put("?>", 2);
    if (placement == Placement::BeforeRoot) {
        put("\n", 1);
    }
}

void CanonicalForm::consume(std::size_t count)
{
    consumed_ += count;
    if (consumed_ == used_) {
        consumed_ = used_ = 0;
    }
}

char *CanonicalForm::reserve(std::size_t size)
{
    if (buffer_.size() - used_ < size) {
        buffer_.resize(std::max(buffer_.size() * 2, used_ + size));
    }
    return buffer_.data() + used_;
}

void CanonicalForm::put(const char *text, std::size_t size)
{
    std::memcpy(reserve(size), text, size);
    used_ += size;
}

void CanonicalForm::append(const XMLCh *text, Escape escape)
{
    if (text != nullptr) {
        append(text, xercesc::XMLString::stringLen(text), escape);
    }
}

/// Appends the UTF-8 form of `text` with the escapes of `escape`.
void CanonicalForm::append(const XMLCh *text, std::size_t length, Escape escape)
{
    const AsciiEscapes *escapes = escape == Escape::Text        ? &textEscapes()
                                  : escape == Escape::Attribute ? &attributeEscapes()
                                                                : nullptr;
    char *const begin = reserve(length * kMostBytesPerUnit);
    char *const end = writeEscapedUtf8(begin, text, length, escapes);
    used_ += static_cast<std::size_t>(end - begin);
}

} // namespace orvalen::plugin::xml::internal
