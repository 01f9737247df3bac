#pragma once

#include <boost/optional.hpp>
#include <xsec/canon/XSECCanon.hpp>
#include <xsec/utils/XSECSafeBuffer.hpp>
#include <xsec/utils/XSECSafeBufferFormatter.hpp>

#include <memory>
#include <string>
#include <vector>

XERCES_CPP_NAMESPACE_BEGIN
class DOMAttr;
class DOMElement;
XERCES_CPP_NAMESPACE_END

namespace orvalen::plugin::xml {

/// One attribute of an element being written, or a namespace declaration made for it.
struct Attribute
{
    /// From a DOM attribute node.
    explicit Attribute(xercesc::DOMAttr *attribute);

    /// A generated declaration or attribute without DOM node.
    Attribute(boost::optional<std::u16string> namespaceURI,
              std::u16string value,
              std::u16string qualifiedName,
              std::u16string localName);

    /// Renames the record (never the DOM node) to "prefix:localName".
    void setPrefix(const std::u16string &prefix);

    xercesc::DOMAttr *node = nullptr;
    boost::optional<std::u16string> namespaceURI;
    std::u16string localName;
    std::u16string qualifiedName;
    std::u16string value;
};

/// Writes a document, or the subtree of one node, in the normal form of the SMEV 3
/// transform "urn://smev-gov-ru/xmldsig/transform": generated prefixes ns1, ns2, ...
/// declared where first needed, source declarations dropped, attributes in a fixed order,
/// no comments, processing instructions, document type or whitespace-only text, and empty
/// elements as a start and an end tag. The output is UTF-8 without declaration, pulled
/// through `outputBuffer`.
///
/// The document is left as it is: the generated prefixes exist only in the output. Every
/// element must have a namespace (CryptoException 30037 naming the element otherwise).
class XSECCanonSMEV final : public XSECCanon
{
public:
    explicit XSECCanonSMEV(xercesc::DOMDocument *document);
    XSECCanonSMEV(xercesc::DOMDocument *document, xercesc::DOMNode *startNode);
    ~XSECCanonSMEV() override;

    XSECCanonSMEV(const XSECCanonSMEV &) = delete;
    XSECCanonSMEV &operator=(const XSECCanonSMEV &) = delete;

protected:
    XMLSize_t processNextNode() override;

private:
    using AttributePtr = std::shared_ptr<Attribute>;
    using Scope = std::vector<AttributePtr>;

    struct Prefix
    {
        std::u16string prefix;
        bool isNew;
    };

    void writeStartTag(xercesc::DOMElement *element);
    void writeEndTag(xercesc::DOMElement *element);
    bool writeText(const XMLCh *text);
    Prefix prefixFor(const std::u16string &namespaceURI);
    AttributePtr declaration(const std::u16string &prefix, const std::u16string &namespaceURI);
    void writeAttribute(std::string &out, const Attribute &attribute);
    void appendName(std::string &out, const XMLCh *name);
    void appendValue(std::string &out, const XMLCh *value);

    XSECSafeBufferFormatter nameFormatter_;
    XSECSafeBufferFormatter valueFormatter_;
    safeBuffer scratch_;
    bool end_ = false;
    std::vector<Scope> scopes_;
    /// The generated qualified names of the open elements, for their end tags.
    std::vector<std::u16string> names_;
    unsigned prefixCounter_ = 0;
    std::string step_;
};

} // namespace orvalen::plugin::xml
