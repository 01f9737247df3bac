#include "streamed_canonical_form.h"

#include "canonical_form.h"
#include "xml/xml_document/parser_error_handler.h"
#include "xml/xml_document/stream_input_source.h"

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <vector>

namespace orvalen::plugin::xml::internal {

namespace {

/// The parser's limits for a tree (what `XmlDocument` refuses beyond them).
constexpr XMLSize_t kMostAttributes = 1000;
constexpr unsigned kMostDepth = 1000;

/// Raised from the events when the form must be made from a tree instead.
struct NotStreamed
{};

const XMLCh xmlnsText[] = u"xmlns";
const XMLCh xmlnsColon[] = u"xmlns:";

bool isDeclarationName(const XMLCh *name)
{
    return xercesc::XMLString::equals(name, xercesc::XMLUni::fgXMLNSString)
           || xercesc::XMLString::startsWith(name, xmlnsColon);
}

/// Feeds the canonical form from the scanner's events, as the tree parser would have built
/// the tree from them, and hands its bytes to the stream in pieces.
class FormEvents final : public xercesc::XMLDocumentHandler
{
public:
    FormEvents(const xercesc::SAX2XMLReader &reader, std::ostream &out)
        : reader_(reader)
        , out_(out)
        , form_(true, false, {}, true)
    {}

    void docCharacters(const XMLCh *const chars, const XMLSize_t length, const bool) override
    {
        form_.text(chars, length);
        flush(false);
    }

    void docComment(const XMLCh *const) override {}

    void docPI(const XMLCh *const target, const XMLCh *const data) override
    {
        form_.instruction(target,
                          data,
                          depth_ > 0   ? Placement::Inside
                          : rootEnded_ ? Placement::AfterRoot
                                       : Placement::BeforeRoot);
    }

    void endDocument() override { flush(true); }

    void endElement(const xercesc::XMLElementDecl &declaration,
                    const unsigned int,
                    const bool isRoot,
                    const XMLCh *const) override
    {
        form_.endElement(declaration.getFullName());
        --depth_;
        rootEnded_ = rootEnded_ || isRoot;
        flush(false);
    }

    void endEntityReference(const xercesc::XMLEntityDecl &) override { throw NotStreamed(); }

    void ignorableWhitespace(const XMLCh *const chars,
                             const XMLSize_t length,
                             const bool cdataSection) override
    {
        docCharacters(chars, length, cdataSection);
    }

    void resetDocument() override {}

    void startDocument() override {}

    void startElement(const xercesc::XMLElementDecl &declaration,
                      const unsigned int,
                      const XMLCh *const prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr> &attributes,
                      const XMLSize_t count,
                      const bool isEmpty,
                      const bool isRoot) override
    {
        if (count > kMostAttributes || ++depth_ > kMostDepth) {
            throw NotStreamed();
        }
        views_.clear();
        for (XMLSize_t i = 0; i < count; ++i) {
            const xercesc::XMLAttr *attribute = attributes.elementAt(i);
            const XMLCh *name = attribute->getQName();
            const bool declaration = isDeclarationName(name);
            const XMLCh *value = attribute->getValue();
            // xmlns="", and a name that begins with "xmlns" without declaring a namespace,
            // are written by the library's rules of its own.
            if ((declaration && *attribute->getPrefix() == 0 && *value == 0)
                || (!declaration && xercesc::XMLString::startsWith(name, xmlnsText))) {
                throw NotStreamed();
            }
            views_.push_back({name,
                              attribute->getPrefix(),
                              attribute->getName(),
                              declaration ? xercesc::XMLUni::fgXMLNSURIName
                                          : reader_.getURIText(attribute->getURIId()),
                              value});
        }
        const XMLCh *name = declaration.getFullName();
        form_.startElement(name, prefix, views_, isRoot);
        if (isEmpty) {
            form_.endElement(name);
            --depth_;
            rootEnded_ = rootEnded_ || isRoot;
        }
        flush(false);
    }

    void startEntityReference(const xercesc::XMLEntityDecl &) override { throw NotStreamed(); }

    void XMLDecl(const XMLCh *const version,
                 const XMLCh *const encoding,
                 const XMLCh *const,
                 const XMLCh *const) override
    {
        if (version != nullptr && *version != 0 && !xercesc::XMLString::equals(version, u"1.0")) {
            throw NotStreamed();
        }
        encoding_ = XmlDocument::encodingNamed(encoding);
    }

    XmlDocument::Encoding encoding() const { return encoding_; }

private:
    void flush(bool all)
    {
        if (form_.size() >= kPiece || (all && form_.size() > 0)) {
            out_.write(form_.data(), static_cast<std::streamsize>(form_.size()));
            form_.consume(form_.size());
        }
    }

    static constexpr std::size_t kPiece = 64 * 1024;

    const xercesc::SAX2XMLReader &reader_;
    std::ostream &out_;
    CanonicalForm form_;
    std::vector<CanonicalAttribute> views_;
    unsigned depth_ = 0;
    bool rootEnded_ = false;
    XmlDocument::Encoding encoding_ = XmlDocument::Utf8;
};

} // namespace

std::optional<XmlDocument::Encoding> writeStreamedExclusiveForm(std::istream &input,
                                                                std::ostream &out)
{
    xercesc::SAX2XMLReaderImpl reader;
    // As the tree parser is set up: namespaces, no validation, no DTD or entity fetched.
    reader.setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
    reader.setFeature(xercesc::XMLUni::fgSAX2CoreValidation, false);
    reader.setFeature(xercesc::XMLUni::fgXercesSchema, false);
    reader.setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
    reader.setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader.setProperty(xercesc::XMLUni::fgXercesScannerName,
                       const_cast<XMLCh *>(xercesc::XMLUni::fgWFXMLScanner));
    ParserErrorHandler errors;
    reader.setErrorHandler(&errors);
    FormEvents events(reader, out);
    reader.installAdvDocHandler(&events);
    try {
        reader.parse(StreamInputSource(input));
    } catch (...) {
        // Whatever stopped the parse (the events' refusal, a parse failure) is met again,
        // and reported, when the document is read as a tree.
        return std::nullopt;
    }
    if (reader.getErrorCount() != 0) {
        return std::nullopt;
    }
    return events.encoding();
}

} // namespace orvalen::plugin::xml::internal
