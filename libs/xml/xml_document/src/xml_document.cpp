/*
 * Parses XML into a Xerces DOM, runs XPath queries on it and writes it back. Each constructor
 * refuses empty input, brings the platform up and builds an Impl, which holds the heap, the parser
 * and, through the parser, the DOM. Queries go through a helper made on first use; output takes
 * one serialiser path, whether it ends in memory or in a stream. Failures of parsing, querying and
 * writing leave as XmlException with a code, empty input as ApplicationException.
 */
#include "xml/xml_document/xml_document.h"

#include "dom_heap.h"
#include "shared/exception.h"
#include "xml/xml_document/parser_error_handler.h"
#include "xml/xml_document/stream_input_source.h"
#include "xml/xml_document/xml_category.h"
#include "xml/xml_document/xml_error.h"
#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_document/xml_string.h"
#include "xpath_helper.h"

#include <boost/throw_exception.hpp>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMImplementation.hpp>
#include <xercesc/dom/DOMImplementationRegistry.hpp>
#include <xercesc/dom/DOMLSOutput.hpp>
#include <xercesc/dom/DOMLSSerializer.hpp>
#include <xercesc/dom/DOMLSSerializerFilter.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <locale>
#include <map>
#include <ostream>

namespace orvalen::plugin::xml {

namespace {

using EncodingNames = std::multimap<XmlDocument::Encoding, std::wstring>;

const EncodingNames &encodingNames()
{
    static const EncodingNames names = [] {
        EncodingNames table;
        // Equal keys keep their insertion order, so the first name added for an encoding is the
        // one encodingName returns: windows-1251, not cp1251. The names are in lower case because
        // encodingNamed lowers the declared name before it compares.
        table.emplace(XmlDocument::Utf8, L"utf-8");
        table.emplace(XmlDocument::Utf8, L"utf8");
        table.emplace(XmlDocument::Utf16, L"utf-16");
        table.emplace(XmlDocument::Utf16, L"utf16");
        table.emplace(XmlDocument::Windows1251, L"windows-1251");
        table.emplace(XmlDocument::Windows1251, L"windows1251");
        table.emplace(XmlDocument::Windows1251, L"cp1251");
        return table;
    }();
    return names;
}

/// Writes the serialiser's bytes straight into a stream; a failed write ends the
/// serialisation.
class StreamFormatTarget final : public xercesc::XMLFormatTarget
{
public:
    explicit StreamFormatTarget(std::ostream &out)
        : out_(out)
    {}

    void writeChars(const XMLByte *const toWrite,
                    const XMLSize_t count,
                    xercesc::XMLFormatter *const) override
    {
        // Throwing is the way to stop the serialiser, as this method returns nothing. Whether the
        // exception comes out of the serialiser or makes it return false, Impl::write reports
        // DomSerializationFailed.
        if (!out_.write(reinterpret_cast<const char *>(toWrite),
                        static_cast<std::streamsize>(count))) {
            throw std::ios_base::failure("the output failed");
        }
    }

    void flush() override { out_.flush(); }

private:
    std::ostream &out_;
};

[[noreturn]] void throwXmlError(XmlError code)
{
    XML_THROW(exception::XmlException(makeXmlError(code)));
}

/// Documents come from outside: deeper nesting or more attributes than any real document has
/// would overflow the serialiser's stack and make canonicalisation quadratic.
constexpr unsigned maximumDepth = 1000;
constexpr unsigned maximumAttributes = 1000;

/// Raised inside the parse when a document passes a limit; becomes 31006 naming it.
struct LimitExceeded
{
    std::string text;
};

/// A DOM parser that stops as soon as an element lies deeper or carries more attributes
/// than the limits allow.
class BoundedDomParser final : public xercesc::XercesDOMParser
{
public:
    // No validator and no grammar pool are given; the parser allocates from `memory`, which has to
    // outlive it.
    explicit BoundedDomParser(xercesc::MemoryManager *memory)
        : xercesc::XercesDOMParser(nullptr, memory, nullptr)
    {}

    void startElement(const xercesc::XMLElementDecl &declaration,
                      const unsigned int uriId,
                      const XMLCh *const prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr> &attributes,
                      const XMLSize_t attributeCount,
                      const bool isEmpty,
                      const bool isRoot) override
    {
        // Exactly 1000 attributes still pass. The check stands before the base call, so no node is
        // built for a refused element.
        if (attributeCount > maximumAttributes) {
            throw LimitExceeded{"more than " + std::to_string(maximumAttributes)
                                + " attributes on an element"};
        }
        // The depth includes the element now opening: the root makes it 1, level 1000 passes and
        // level 1001 is refused.
        if (++depth_ > maximumDepth) {
            throw LimitExceeded{"elements nested deeper than " + std::to_string(maximumDepth)
                                + " levels"};
        }
        xercesc::XercesDOMParser::startElement(
            declaration, uriId, prefix, attributes, attributeCount, isEmpty, isRoot);
        // The base class ends an empty element itself, through endElement.
    }

    void endElement(const xercesc::XMLElementDecl &declaration,
                    const unsigned int uriId,
                    const bool isRoot,
                    const XMLCh *const prefix) override
    {
        // Undoes the step of startElement, so siblings do not add up: <a><b/><c/></a> goes 1, 2,
        // 1, 2, 1, 0.
        --depth_;
        xercesc::XercesDOMParser::endElement(declaration, uriId, isRoot, prefix);
    }

private:
    unsigned depth_ = 0;
};

/// Has the document element's leading content written when the serialiser comes to its first
/// child, after the element's start tag is written.
class ContentSplice final : public xercesc::DOMLSSerializerFilter
{
public:
    ContentSplice(const xercesc::DOMNode *element, const std::function<void()> &content)
        : element_(element)
        , content_(content)
    {}

    FilterAction acceptNode(const xercesc::DOMNode *node) const override
    {
        // Comments and instructions before the document element have the document as their parent
        // and do not trigger the content. The flag lets it through once, at the first child, and
        // not again at the later ones.
        if (!written_ && node->getParentNode() == element_) {
            written_ = true;
            content_();
        }
        return FILTER_ACCEPT;
    }

    // All node kinds are shown, so a text or a comment as first child triggers the content just as
    // an element does.
    ShowType getWhatToShow() const override { return xercesc::DOMNodeFilter::SHOW_ALL; }

    bool written() const { return written_; }

private:
    const xercesc::DOMNode *element_;
    // A reference, not a copy: the function has to outlive the filter.
    const std::function<void()> &content_;
    // Mutable because the interface declares acceptNode const.
    mutable bool written_ = false;
};

template <class T>
struct Releaser
{
    // Xerces' serialiser and output objects are given back through release(), not with delete.
    void operator()(T *object) const { object->release(); }
};

} // namespace

class XmlDocument::Impl final
{
public:
    explicit Impl(const xercesc::InputSource &source,
                  std::vector<internal::DomHeap::Region> spare = {});

    /// Lets the document and its parser go and hands over the memory they lived in.
    std::vector<internal::DomHeap::Region> release();

    std::string content(Encoding encoding, bool prettyPrint) const;
    void write(xercesc::XMLFormatTarget &target,
               Encoding encoding,
               bool prettyPrint,
               xercesc::DOMLSSerializerFilter *filter = nullptr) const;
    XmlElement root() const;
    internal::XpathHelper &xpath();

    // Owned by the parser, so it is not deleted here; null once release() has run.
    xercesc::DOMDocument *document = nullptr;

private:
    // Declared first and so destroyed last: the libraries must still be up while the parser and
    // the heap go.
    XmlPlatformGuard guard_;
    // The parser and its document take their memory from here: it goes after them.
    internal::DomHeap heap_;
    std::shared_ptr<xercesc::XercesDOMParser> parser_;
    // Declared after the parser, so that it is destroyed before the document it was made for.
    std::shared_ptr<internal::XpathHelper> xpath_;
};

// Sets the parser up, runs it and accepts the result only with no fatal report and with a document
// element. When it throws, the members already built are destroyed, and the heap returns its
// regions, the spare ones included.
XmlDocument::Impl::Impl(const xercesc::InputSource &source,
                        std::vector<internal::DomHeap::Region> spare)
    : heap_(std::move(spare))
{
    try {
        parser_ = std::make_shared<BoundedDomParser>(&heap_);
        parser_->setValidationScheme(xercesc::XercesDOMParser::Val_Never);
        parser_->setDoNamespaces(true);
        parser_->setDoSchema(false);
        parser_->setLoadExternalDTD(false);
        parser_->useScanner(xercesc::XMLUni::fgWFXMLScanner);
        // Documents come from outside: no entity or DTD is fetched from a file or the
        // network. The well-formedness scanner expands no declared entity, so no expansion
        // limit is set: it would count only the predefined ones and refuse large documents.
        parser_->setDisableDefaultEntityResolution(true);

        // The handler lives only in this block while the parser lives on, which is why the pointer
        // is cleared after the parse.
        ParserErrorHandler errors;
        parser_->setErrorHandler(&errors);
        parser_->parse(source);
        // Waits for a region still being made ready and unmaps it, so that it is not held for the
        // life of the document.
        heap_.parsed();
        parser_->setErrorHandler(nullptr);
        // Warnings and plain errors alone do not refuse the document; a fatal report does, and
        // then the text of all reports goes along.
        if (parser_->getErrorCount() != 0 && errors.hasFatal()) {
            const exception::XmlException error(makeXmlError(DomParseFailed));
            attachXmlMessage(error, errors.text());
            XML_THROW(error);
        }
    } catch (const exception::XmlException &) {
        // Passed on as it is: the last handler would replace it with the bare code and lose the
        // attached message.
        throw;
    } catch (const LimitExceeded &limit) {
        const exception::XmlException error(makeXmlError(DomParseFailed));
        attachXmlMessage(error, limit.text);
        XML_THROW(error);
    } catch (...) {
        // Whatever else the parse throws, Xerces' own exceptions among them, gets the same code
        // but no message.
        throwXmlError(DomParseFailed);
    }
    document = parser_->getDocument();
    if (!document || !document->getDocumentElement()) {
        throwXmlError(DomParseFailed);
    }
}

// The order matters: the helper was made for the document, the document goes with the parser, and
// both must be gone before the heap gives away the regions the nodes lie in. Afterwards this
// object holds no document and can serve no query.
std::vector<internal::DomHeap::Region> XmlDocument::Impl::release()
{
    xpath_.reset();
    parser_.reset();
    document = nullptr;
    return heap_.takeRegions();
}

std::string XmlDocument::Impl::content(Encoding encoding, bool prettyPrint) const
{
    xercesc::MemBufFormatTarget target;
    write(target, encoding, prettyPrint);
    // The length is passed explicitly because UTF-16 output contains zero bytes, at which a plain
    // C string would end.
    return std::string(reinterpret_cast<const char *>(target.getRawBuffer()), target.getLen());
}

void XmlDocument::Impl::write(xercesc::XMLFormatTarget &target,
                              Encoding encoding,
                              bool prettyPrint,
                              xercesc::DOMLSSerializerFilter *filter) const
{
    try {
        static const char16_t ls[] = u"LS";
        xercesc::DOMImplementation *implementation =
            xercesc::DOMImplementationRegistry::getDOMImplementation(ls);
        if (!implementation) {
            throwXmlError(DomSerializationFailed);
        }
        // These objects use the global memory manager, not heap_, which keeps large blocks until
        // it goes: repeated writes would make it grow.
        const std::unique_ptr<xercesc::DOMLSSerializer, Releaser<xercesc::DOMLSSerializer>>
            serializer(
                implementation->createLSSerializer(xercesc::XMLPlatformUtils::fgMemoryManager));
        const std::unique_ptr<xercesc::DOMLSOutput, Releaser<xercesc::DOMLSOutput>> output(
            implementation->createLSOutput(xercesc::XMLPlatformUtils::fgMemoryManager));
        serializer->getDomConfig()->setParameter(xercesc::XMLUni::fgDOMWRTFormatPrettyPrint,
                                                 prettyPrint);
        const std::u16string name = toXml(encodingName(encoding));
        output->setEncoding(name.c_str());
        output->setByteStream(&target);
        serializer->setFilter(filter);
        // A write that fails part-way leaves a cut-off document in the target: that is a
        // failure, never a result.
        if (!serializer->write(document, output.get())) {
            throwXmlError(DomSerializationFailed);
        }
    } catch (const exception::XmlException &) {
        throw;
    } catch (...) {
        throwXmlError(DomSerializationFailed);
    }
}

XmlElement XmlDocument::Impl::root() const
{
    xercesc::DOMElement *element = document->getDocumentElement();
    if (!element) {
        throwXmlError(NoRootElement);
    }
    return XmlElement(element);
}

internal::XpathHelper &XmlDocument::Impl::xpath()
{
    // Kept after the first query, so later ones on the same document reuse it.
    if (!xpath_) {
        xpath_ = std::make_shared<internal::XpathHelper>(document);
    }
    return *xpath_;
}

XmlDocument::XmlDocument(std::istream &input)
{
    // peek leaves the byte in the stream, so the parser still gets the text from its first byte. A
    // stream that has already failed also gives eof here and is refused as empty.
    if (input.peek() == std::char_traits<char>::eof()) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001));
    }
    // The input source takes Xerces' memory manager: the libraries must be up before it.
    const XmlPlatformGuard platform;
    impl_ = std::make_shared<Impl>(StreamInputSource(input));
}

XmlDocument::XmlDocument(std::istream &input, XmlDocument &&previous)
{
    std::vector<internal::DomHeap::Region> spare;
    // The memory is taken only when no other XmlDocument shares the Impl. With a count of 2 the
    // other holder still needs its nodes, so `spare` stays empty and the new heap maps fresh
    // regions; with 0 there is nothing to take.
    if (previous.impl_.use_count() == 1) {
        // Destroys the previous DOM, so no element selected from it may be used from here on.
        spare = previous.impl_->release();
    }
    // The previous object ends up without a document in either case, even if the new input is then
    // refused.
    previous.impl_.reset();
    if (input.peek() == std::char_traits<char>::eof()) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001));
    }
    const XmlPlatformGuard platform;
    impl_ = std::make_shared<Impl>(StreamInputSource(input), std::move(spare));
}

XmlDocument::XmlDocument(const char *data, unsigned size)
{
    if (!data || size == 0) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20001));
    }
    static const char16_t systemId[] = u"";
    const XmlPlatformGuard platform;
    // The final false means the buffer is not adopted: the caller keeps it and needs to keep it
    // valid only until the constructor returns, as the parse is over by then.
    impl_ = std::make_shared<Impl>(
        xercesc::MemBufInputSource(reinterpret_cast<const XMLByte *>(data), size, systemId, false));
}

XmlDocument::Encoding XmlDocument::encoding() const
{
    // Goes by the name in the XML declaration; a document that declares none counts as UTF-8.
    return encodingNamed(impl_->document->getXmlEncoding());
}

XmlDocument::Encoding XmlDocument::encodingNamed(const XMLCh *declared)
{
    if (!declared || !*declared) {
        return Utf8;
    }
    std::wstring name = fromXml(declared);
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    // A declared "Windows-1251" becomes "windows-1251" and matches its row. The name has at least
    // one character here, since null and empty were answered above.
    ctype.tolower(&name[0], &name[0] + name.size());
    for (const auto &row : encodingNames()) {
        if (row.second == name) {
            return row.first;
        }
    }
    // An unlisted name is no error: it is treated as UTF-8, like a missing one.
    return Utf8;
}

template <>
std::string XmlDocument::content<std::string>(Encoding encoding, bool prettyPrint) const
{
    return impl_->content(encoding, prettyPrint);
}

void XmlDocument::write(std::ostream &out, Encoding encoding, bool prettyPrint) const
{
    StreamFormatTarget target(out);
    impl_->write(target, encoding, prettyPrint);
    // Buffered bytes may fail only when they are flushed, so success is decided after the flush,
    // not after the last write.
    if (!out.flush()) {
        throwXmlError(DomSerializationFailed);
    }
}

void XmlDocument::write(std::ostream &out,
                        Encoding encoding,
                        bool prettyPrint,
                        const std::function<void(std::ostream &)> &content) const
{
    StreamFormatTarget target(out);
    const std::function<void()> writeContent = [&] {
        // The callback writes past the serialiser, so nothing escapes or converts its output: it
        // has to deliver well-formed content already in `encoding`.
        content(out);
        // A callback may leave the stream failed without throwing; this stops the serialiser
        // before it goes on to the element's own children.
        if (!out) {
            throw std::ios_base::failure("the output failed");
        }
    };
    ContentSplice splice(impl_->document->getDocumentElement(), writeContent);
    impl_->write(target, encoding, prettyPrint, &splice);
    // The document element needs at least one child. With <a>x</a> and a callback writing <b/>,
    // the output without pretty printing is <a><b/>x</a>; with <a/> the filter meets no child, the
    // callback never runs and the call fails, although bytes have already gone to the stream.
    if (!splice.written() || !out.flush()) {
        throwXmlError(DomSerializationFailed);
    }
}

XmlElement XmlDocument::root() const
{
    return impl_->root();
}

boost::optional<XmlElement>
XmlDocument::selectElement(const std::wstring &xpath,
                           const boost::optional<XmlElement> &context) const
{
    xercesc::DOMElement *found = nullptr;
    try {
        // Without a context element the helper is given null.
        found = impl_->xpath().evaluate(toXml(xpath), context ? context->element() : nullptr);
    } catch (const xalanc::XSLException &error) {
        // Xalan's own text (an unbound prefix, a syntax error) tells the caller what to mend.
        const exception::XmlException failure(makeXmlError(XpathRequestFailed));
        attachXmlMessage(failure, xmlToUtf8(error.getMessage().c_str()));
        XML_THROW(failure);
    } catch (...) {
        throwXmlError(XpathRequestFailed);
    }
    if (!found) {
        // No match is an ordinary answer: the empty optional lets callers tell it from an XPath
        // that failed, which throws.
        return boost::none;
    }
    return XmlElement(found);
}

std::vector<XmlElement> XmlDocument::elements(const std::wstring &namespaceURI,
                                              const std::wstring &localName) const
{
    const std::u16string ns = toXml(namespaceURI);
    const std::u16string name = toXml(localName);
    // The DOM's list is live and changes with the tree. Copying it into a vector gives the caller
    // a fixed set, in document order, that holds its length while elements are added or removed.
    const xercesc::DOMNodeList *nodes =
        impl_->document->getElementsByTagNameNS(ns.c_str(), name.c_str());
    std::vector<XmlElement> result;
    result.reserve(nodes->getLength());
    for (XMLSize_t i = 0; i < nodes->getLength(); ++i) {
        // The cast holds because this DOM query returns only elements.
        result.emplace_back(static_cast<xercesc::DOMElement *>(nodes->item(i)));
    }
    return result;
}

xercesc::DOMDocument *XmlDocument::document() const
{
    // The pointer is borrowed: it is valid only while the Impl keeps its document.
    return impl_->document;
}

std::wstring XmlDocument::encodingName(Encoding encoding)
{
    const auto found = encodingNames().lower_bound(encoding);
    // For an encoding without a row, lower_bound gives the next greater key or the end, so both
    // are tested before the name is taken; the result is then an empty string.
    return found == encodingNames().end() || found->first != encoding ? std::wstring()
                                                                      : found->second;
}

} // namespace orvalen::plugin::xml
