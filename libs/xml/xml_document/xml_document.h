#pragma once

#include "xml/xml_document/xml_element.h"

#include <boost/optional.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
XERCES_CPP_NAMESPACE_END

namespace orvalen::plugin::xml {

/// A parsed XML document. Copies share one parsed document, which lives as long as the
/// last copy. Parsing checks well-formedness only; external entities and external DTDs are
/// never fetched, and entity expansion is limited.
class XmlDocument
{
public:
    enum Encoding : int {
        Windows1251 = 0,
        Utf8 = 1,
        Utf16 = 2,
    };

    /// Parses the remaining bytes of the stream, read as the parser needs them.
    /// An empty stream -> ApplicationException 20001; a fatal parse error -> XmlException
    /// 31006 with the parser's reports as message.
    explicit XmlDocument(std::istream &input);

    /// The same, once `previous` is let go: when this held its last copy, the memory its tree
    /// took is filled again by the new one instead of being given back and taken anew. The
    /// spare memory goes with the new document, or back to the system when the parse fails.
    XmlDocument(std::istream &input, XmlDocument &&previous);

    /// Parses the bytes; they need to live only during the call.
    XmlDocument(const char *data, unsigned size);

    /// The encoding the XML declaration names; `Utf8` when it names none or one outside
    /// the table.
    Encoding encoding() const;

    /// The encoding of that name (an XML declaration's), as `encoding` reads it.
    static Encoding encodingNamed(const XMLCh *declared);

    /// The serialised document (with an XML declaration) as bytes in `encoding`.
    template <class T>
    T content(Encoding encoding = Utf8, bool prettyPrint = false) const;

    /// The same bytes as `content`, written into `out` as the serialiser makes them; a
    /// failed serialisation or write -> XmlException 31008 with part of the document written.
    void write(std::ostream &out, Encoding encoding = Utf8, bool prettyPrint = false) const;

    /// The same, with what `content` writes into `out` put in where the document element's
    /// first child begins: for a document whose element's leading content is kept elsewhere,
    /// written out as the serialiser would write it. The document element must have a child;
    /// a failure of `content` is one of the serialisation (31008).
    void write(std::ostream &out,
               Encoding encoding,
               bool prettyPrint,
               const std::function<void(std::ostream &)> &content) const;

    /// The document element.
    XmlElement root() const;

    /// The first element the XPath 1.0 expression selects, from `context` or from the
    /// document node. Prefixes resolve against the declarations found in the document.
    /// A failing expression -> XmlException 31009; a result without elements -> none.
    boost::optional<XmlElement>
    selectElement(const std::wstring &xpath,
                  const boost::optional<XmlElement> &context = boost::none) const;

    /// Every element of the document with that namespace and local name ("*" matches any),
    /// in document order.
    std::vector<XmlElement> elements(const std::wstring &namespaceURI,
                                     const std::wstring &localName) const;

    /// The underlying Xerces document.
    xercesc::DOMDocument *document() const;

    /// The first name of the encoding in the table ("windows-1251", "utf-8", "utf-16"),
    /// empty for a value outside it.
    static std::wstring encodingName(Encoding encoding);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

template <>
std::string XmlDocument::content<std::string>(Encoding encoding, bool prettyPrint) const;

} // namespace orvalen::plugin::xml
