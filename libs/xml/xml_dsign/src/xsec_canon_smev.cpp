/*
 * Writes a DOM tree in the SMEV normal form, as a canonicaliser of the XML Security library. Each
 * call of processNextNode visits one node, puts that step's bytes into the base class's buffer and
 * chooses the next node, with end_ telling the way up from the way down. writeStartTag pushes an
 * entry on scopes_ and on names_, and writeEndTag pops both, so the two stacks must stay in step
 * with the open elements. Source prefixes give way to ns1, ns2 and so on in the output, while the
 * DOM is left as it was.
 */
#include "xml/xml_dsign/xsec_canon_smev.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_string.h"

#include <boost/throw_exception.hpp>
#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>

#include <algorithm>

namespace orvalen::plugin::xml {

namespace {

const std::u16string xmlnsNamespace = u"http://www.w3.org/2000/xmlns/";
const std::u16string xmlNamespace = u"http://www.w3.org/XML/1998/namespace";

std::u16string text(const XMLCh *value)
{
    return value ? std::u16string(value) : std::u16string();
}

// Namespaced attributes after those without; by namespace URI, then by local name.
bool attributeLess(const std::shared_ptr<Attribute> &x, const std::shared_ptr<Attribute> &y)
{
    if (!x->namespaceURI || !y->namespaceURI) {
        if (x->namespaceURI || y->namespaceURI) {
            return !x->namespaceURI;
        }
        return x->localName < y->localName;
    }
    if (*x->namespaceURI != *y->namespaceURI) {
        return *x->namespaceURI < *y->namespaceURI;
    }
    return x->localName < y->localName;
}

/// "xmlns" and "xmlns:*" only: `xmlnsX` is an ordinary attribute.
bool isDeclaration(const std::u16string &qualifiedName)
{
    // A name shorter than six characters is compared by what it has, so "xml" is not taken for a
    // declaration.
    return qualifiedName == u"xmlns" || qualifiedName.compare(0, 6, u"xmlns:") == 0;
}

// Nodes made without namespace support have no local name in the DOM; for them it is cut from the
// node name, so "a:b" gives "b" and "b" stays "b".
std::u16string localNameOf(const xercesc::DOMNode *node)
{
    if (const XMLCh *local = node->getLocalName()) {
        return local;
    }
    const std::u16string name = text(node->getNodeName());
    const auto colon = name.find(u':');
    return colon == std::u16string::npos ? name : name.substr(colon + 1);
}

bool isWhitespace(const std::string &bytes)
{
    return bytes.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

} // namespace

Attribute::Attribute(xercesc::DOMAttr *attribute)
    : node(attribute)
    , localName(localNameOf(attribute))
    , qualifiedName(text(attribute->getNodeName()))
    , value(text(attribute->getNodeValue()))
{
    // When the DOM gives no URI the member stays unset, which later sorts the attribute first,
    // keeps it from getting a prefix and sends it to the unprefixed group.
    if (const XMLCh *uri = attribute->getNamespaceURI()) {
        namespaceURI = std::u16string(uri);
    }
}

Attribute::Attribute(boost::optional<std::u16string> namespaceURI_,
                     std::u16string value_,
                     std::u16string qualifiedName_,
                     std::u16string localName_)
    : namespaceURI(std::move(namespaceURI_))
    , localName(std::move(localName_))
    , qualifiedName(std::move(qualifiedName_))
    , value(std::move(value_))
{}

void Attribute::setPrefix(const std::u16string &prefix)
{
    qualifiedName = prefix + u':' + localName;
}

XSECCanonSMEV::XSECCanonSMEV(xercesc::DOMDocument *document)
    : XSECCanonSMEV(document, document)
{}

// Names and attribute values need different escaping, hence two formatters. Text goes through the
// name formatter after writeText changes its flags.
XSECCanonSMEV::XSECCanonSMEV(xercesc::DOMDocument *document, xercesc::DOMNode *startNode)
    : XSECCanon(document, startNode)
    , nameFormatter_(
          "UTF-8", xercesc::XMLFormatter::NoEscapes, xercesc::XMLFormatter::UnRep_CharRef)
    , valueFormatter_(
          "UTF-8", xercesc::XMLFormatter::AttrEscapes, xercesc::XMLFormatter::UnRep_CharRef)
{
    mp_startNode = startNode;
    mp_nextNode = startNode;
}

XSECCanonSMEV::~XSECCanonSMEV() = default;

// A return of 0 does not mean the end, because blank text and comments also write nothing;
// m_allNodesDone marks the end. Starting at the element a of <a xmlns="u"><b/></a>, four calls
// write the start of a, the start of b, the end of b and the end of a.
XMLSize_t XSECCanonSMEV::processNextNode()
{
    if (m_allNodesDone || !mp_nextNode) {
        m_allNodesDone = true;
        return 0;
    }
    step_.clear();
    xercesc::DOMNode *node = mp_nextNode;
    switch (node->getNodeType()) {
    case xercesc::DOMNode::DOCUMENT_NODE:
        // On the way down the walk moves to the first child; arriving here again from the document
        // element means that everything was written.
        if (!end_) {
            mp_nextNode = node->getFirstChild();
        }
        if (end_ || !mp_nextNode) {
            m_allNodesDone = true;
        }
        return 0;
    case xercesc::DOMNode::ELEMENT_NODE:
        if (end_) {
            writeEndTag(static_cast<xercesc::DOMElement *>(node));
        } else {
            writeStartTag(static_cast<xercesc::DOMElement *>(node));
        }
        break;
    case xercesc::DOMNode::TEXT_NODE:
    case xercesc::DOMNode::CDATA_SECTION_NODE:
        // Blank text leaves end_ unset. Having no child, the node is then visited once more before
        // the walk moves on, and both visits write nothing.
        if (writeText(node->getNodeValue())) {
            end_ = true;
        }
        break;
    case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE:
    case xercesc::DOMNode::COMMENT_NODE:
    case xercesc::DOMNode::DOCUMENT_TYPE_NODE:
        // Setting end_ makes the walk step past the node without output.
        end_ = true;
        break;
    case xercesc::DOMNode::ATTRIBUTE_NODE:
        end_ = false;
        break;
    default:
        // Entity references and the rest: nothing of their own; their children are walked.
        break;
    }

    // The step's output replaces the buffer, null-terminated as the library keeps it.
    const XMLSize_t length = step_.size();
    m_buffer.sbMemcpyIn(0, step_.c_str(), length + 1);
    m_bufferLength = length;
    m_bufferPoint = 0;

    // Going down, a node without children stays current with end_ set, so an empty element gets
    // its end tag on the next call. Going up, the start node is tested before its siblings, so a
    // walk over a subtree does not leave it. Moving to the parent keeps end_ set, and the parent
    // is closed next.
    if (!end_) {
        if (xercesc::DOMNode *child = node->getFirstChild()) {
            mp_nextNode = child;
        } else {
            end_ = true;
        }
    } else if (node == mp_startNode) {
        m_allNodesDone = true;
    } else if (xercesc::DOMNode *sibling = node->getNextSibling()) {
        mp_nextNode = sibling;
        end_ = false;
    } else {
        mp_nextNode = node->getParentNode();
    }
    return length;
}

void XSECCanonSMEV::writeStartTag(xercesc::DOMElement *element)
{
    Scope declarations;
    std::vector<AttributePtr> ordinary;
    if (xercesc::DOMNamedNodeMap *attributes = element->getAttributes()) {
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
            auto attribute =
                std::make_shared<Attribute>(static_cast<xercesc::DOMAttr *>(attributes->item(i)));
            // Source declarations are never written: the normal form declares its own.
            if (!isDeclaration(attribute->qualifiedName)) {
                ordinary.push_back(std::move(attribute));
            }
        }
    }

    const XMLCh *elementNamespace = element->getNamespaceURI();
    // An element outside any namespace cannot be given a prefix, so it is refused. This comes
    // before anything is pushed, so both stacks are unchanged when the exception leaves.
    if (!elementNamespace || !*elementNamespace) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30037)
                              << crypto::exception::Message_(
                                     "SMEV normal form: element \"" + xmlToUtf8(element->getNodeName())
                                     + "\" has no namespace"));
    }
    const Prefix own = prefixFor(elementNamespace);
    if (own.isNew) {
        declarations.push_back(declaration(own.prefix, elementNamespace));
    }
    // The scope goes on the stack before the attributes are looked at, so that prefixFor finds the
    // element's own prefix. With both a and p:x in "u", the result is <ns1:a xmlns:ns1="u"
    // ns1:x="1"> with a single declaration.
    scopes_.push_back(std::move(declarations));

    // Sorting has to come before the prefixes are handed out, as it makes the numbers follow the
    // namespace URIs and not the order of attributes in the source.
    std::stable_sort(ordinary.begin(), ordinary.end(), attributeLess);
    for (const auto &attribute : ordinary) {
        if (!attribute->namespaceURI) {
            continue;
        }
        // The XML namespace is bound to "xml" everywhere and may take no other prefix
        // (the DOM refuses one): xml:lang and the like keep their names and declare nothing.
        if (*attribute->namespaceURI == xmlNamespace) {
            continue;
        }
        const Prefix prefix = prefixFor(*attribute->namespaceURI);
        if (prefix.isNew) {
            scopes_.back().push_back(declaration(prefix.prefix, *attribute->namespaceURI));
        }
        attribute->setPrefix(prefix.prefix);
    }
    // The names are the normal form's; the caller's document keeps its own.
    names_.push_back(own.prefix + u':' + localNameOf(element));

    step_ += '<';
    appendName(step_, names_.back().c_str());
    for (const auto &declared : scopes_.back()) {
        writeAttribute(step_, *declared);
    }
    // The sorted list has the attributes without a namespace first, but the output wants them
    // last. Two buffers swap the groups and keep the order within each.
    std::string withNamespace;
    std::string withoutNamespace;
    withNamespace.reserve(1024);
    withoutNamespace.reserve(1024);
    for (const auto &attribute : ordinary) {
        writeAttribute(attribute->namespaceURI ? withNamespace : withoutNamespace, *attribute);
    }
    step_ += withNamespace;
    step_ += withoutNamespace;
    step_ += '>';
}

// The name comes from the stack, since the element still has its source prefix. Dropping the scope
// puts the prefixes declared by this element out of reach of its following siblings.
void XSECCanonSMEV::writeEndTag(xercesc::DOMElement * /*element*/)
{
    step_ += "</";
    if (!names_.empty()) {
        appendName(step_, names_.back().c_str());
        names_.pop_back();
    }
    step_ += '>';
    if (!scopes_.empty()) {
        scopes_.pop_back();
    }
}

bool XSECCanonSMEV::writeText(const XMLCh *value)
{
    // The flags stay changed for names written later, which does no harm because an XML name
    // cannot contain the markup characters escaped here.
    nameFormatter_.setEscapeFlags(xercesc::XMLFormatter::CharEscapes);
    std::string formatted;
    appendName(formatted, value);
    // Only ASCII white space counts as blank, so a no-break space is content. Text that has any
    // content is written whole, including the spaces around it.
    if (isWhitespace(formatted)) {
        return false;
    }
    step_ += formatted;
    return true;
}

// Looks for an open declaration of the URI, innermost first, and otherwise takes a new number. The
// counter does not go back when a scope closes: under r in "u", two sibling elements that are both
// in "v" get ns2 and then ns3. The caller must record a new prefix in a scope, or the next lookup
// will miss it.
XSECCanonSMEV::Prefix XSECCanonSMEV::prefixFor(const std::u16string &namespaceURI)
{
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
        for (const auto &declared : *scope) {
            if (declared->value == namespaceURI) {
                return {declared->localName, false};
            }
        }
    }
    ++prefixCounter_;
    const std::string number = "ns" + std::to_string(prefixCounter_);
    return {std::u16string(number.begin(), number.end()), true};
}

// The prefix is stored as the local name and the URI as the value, which are the two fields that
// prefixFor reads back.
XSECCanonSMEV::AttributePtr XSECCanonSMEV::declaration(const std::u16string &prefix,
                                                       const std::u16string &namespaceURI)
{
    return std::make_shared<Attribute>(xmlnsNamespace, namespaceURI, u"xmlns:" + prefix, prefix);
}

void XSECCanonSMEV::writeAttribute(std::string &out, const Attribute &attribute)
{
    out += ' ';
    appendName(out, attribute.qualifiedName.c_str());
    out += "=\"";
    appendValue(out, attribute.value.c_str());
    out += '"';
}

void XSECCanonSMEV::appendName(std::string &out, const XMLCh *name)
{
    if (!name || !*name) {
        return;
    }
    nameFormatter_ << name;
    scratch_ << nameFormatter_;
    out.append(reinterpret_cast<const char *>(scratch_.rawBuffer()), scratch_.sbStrlen());
}

void XSECCanonSMEV::appendValue(std::string &out, const XMLCh *value)
{
    if (!value || !*value) {
        return;
    }
    valueFormatter_ << value;
    scratch_ << valueFormatter_;
    out.append(reinterpret_cast<const char *>(scratch_.rawBuffer()), scratch_.sbStrlen());
}

} // namespace orvalen::plugin::xml
