#pragma once

#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesDocumentWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <string>

namespace orvalen::plugin::xml::internal {

/// The Xalan view of one Xerces document, made at the first XPath query of the document
/// and kept until the document dies.
class XpathHelper final
{
public:
    explicit XpathHelper(xercesc::DOMDocument *document);
    ~XpathHelper();

    XpathHelper(const XpathHelper &) = delete;
    XpathHelper &operator=(const XpathHelper &) = delete;

    /// The first element node the expression selects from the context (the document node
    /// when null); null when the result holds no element. Throws what Xalan throws.
    xercesc::DOMElement *evaluate(const std::u16string &expression,
                                  const xercesc::DOMNode *context);

private:
    xalanc::XercesParserLiaison liaison_;
    xalanc::XercesDOMSupport support_;
    xalanc::XercesDocumentWrapper *wrapper_; // owned by the liaison
};

} // namespace orvalen::plugin::xml::internal
