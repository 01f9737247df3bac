#pragma once

#include <boost/optional.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include <string>
#include <vector>

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
XERCES_CPP_NAMESPACE_END

namespace orvalen::plugin::xml {

/// A handle of one element of an `XmlDocument`. It does not own the element: it is valid
/// while the document lives and the element stays in it. Operations are const on the
/// handle; changes go to the DOM. A missing DOM value (no namespace, no local name) reads
/// as an empty string.
class XmlElement
{
public:
    explicit XmlElement(xercesc::DOMElement *element);

    /// Appends the element (moving it when it already is in the tree).
    void appendChild(const XmlElement &child) const;

    /// Creates an element and appends it as the last child. With both a namespace and a
    /// prefix it is "prefix:localName" in that namespace; otherwise an element without
    /// namespace named `localName`.
    XmlElement
    appendChild(const wchar_t *localName, const wchar_t *namespaceURI, const wchar_t *prefix) const;

    void removeChild(const XmlElement &child) const;

    /// The direct child elements, in order.
    std::vector<XmlElement> children() const;

    /// The direct child elements with that local name and namespace, in document order.
    std::vector<XmlElement> children(const wchar_t *localName, const wchar_t *namespaceURI) const;

    /// The first of `children(localName, namespaceURI)`.
    boost::optional<XmlElement> child(const wchar_t *localName, const wchar_t *namespaceURI) const;

    /// The parent when it is an element; none for the document element.
    boost::optional<XmlElement> parent() const;

    /// The 1-based position among the parent's child elements with the same local name and
    /// namespace, computed once and then kept unless `refresh` asks again.
    unsigned index(bool refresh = false) const;

    std::wstring localName() const;
    std::wstring namespaceURI() const;
    std::wstring qualifiedName() const;

    /// All descendant text, joined.
    std::wstring text() const;

    /// Replaces every child by one text node.
    void setText(const std::wstring &text) const;

    /// With a namespace, the attribute of that namespace and local name; without, the
    /// attribute of that qualified name. None when absent.
    boost::optional<std::wstring> findAttribute(const wchar_t *name,
                                                const wchar_t *namespaceURI = nullptr) const;

    /// The value of a required attribute; absent -> XmlException 31001 with the element's
    /// qualified name and the attribute name attached. Given for `std::wstring`.
    template <class T>
    T attribute(const wchar_t *name, const wchar_t *namespaceURI = nullptr) const;

    /// With both namespace and prefix a namespaced attribute "prefix:name"; otherwise a
    /// plain attribute.
    void setAttribute(const wchar_t *name,
                      const std::wstring &value,
                      const wchar_t *namespaceURI = nullptr,
                      const wchar_t *prefix = nullptr) const;

    /// This element or the first descendant, in document order, whose attribute `name`
    /// (no namespace) equals `value` exactly.
    boost::optional<XmlElement> findByAttribute(const wchar_t *name,
                                                const std::wstring &value) const;

    /// Whether `other` is a descendant element of this one (not this element itself).
    bool contains(const XmlElement &other) const;

    xercesc::DOMElement *element() const { return element_; }

    bool operator==(const XmlElement &other) const { return element_ == other.element_; }

    bool operator!=(const XmlElement &other) const { return element_ != other.element_; }

private:
    xercesc::DOMElement *element_;
    mutable bool positionKnown_ = false;
    mutable unsigned position_ = 0;
};

template <>
std::wstring XmlElement::attribute<std::wstring>(const wchar_t *name,
                                                 const wchar_t *namespaceURI) const;

} // namespace orvalen::plugin::xml
