/*
 * Recognises one fixed XPath filter expression in a reference's transform and carries it out by
 * changing the DOM tree instead of evaluating XPath. isSignatureFilter judges the transform
 * element; appendTransformer puts a SignaturesLeftOut at the end of the chain, which detaches the
 * signature elements when it gets its input and puts them back in its destructor. In between the
 * tree is altered for everything else that reads it, so the chain must be deleted before the
 * document is used again or freed.
 */
#include "signature_filter_transform.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include <string>
#include <vector>

namespace orvalen::plugin::xml::internal {

// The header's extern declaration gives this constant external linkage; without that include a
// const at namespace scope would be local to this file.
const char16_t xpathTransformUri[] = u"http://www.w3.org/TR/1999/REC-xpath-19991116";

namespace {

const char16_t signatureNamespace[] = u"http://www.w3.org/2000/09/xmldsig#";
const std::u16string filterStart = u"not(ancestor-or-self::";
const std::u16string filterEnd = u":Signature)";

bool isSignature(const xercesc::DOMNode *node)
{
    return node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE
           && xercesc::XMLString::equals(node->getLocalName(), u"Signature")
           && xercesc::XMLString::equals(node->getNamespaceURI(), signatureNamespace);
}

// The node itself counts, then each ancestor up to the document; a null node gives false.
bool insideSignature(const xercesc::DOMNode *node)
{
    for (; node != nullptr; node = node->getParentNode()) {
        if (isSignature(node)) {
            return true;
        }
    }
    return false;
}

bool blank(const XMLCh *text)
{
    for (; text != nullptr && *text != 0; ++text) {
        if (*text != u' ' && *text != u'\t' && *text != u'\r' && *text != u'\n') {
            return false;
        }
    }
    return true;
}

/// The XPath element of the transform: its one element child, with nothing but white space
/// and comments beside it.
const xercesc::DOMElement *xpathElement(const xercesc::DOMElement *transform)
{
    const xercesc::DOMElement *found = nullptr;
    for (const xercesc::DOMNode *child = transform->getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
        switch (child->getNodeType()) {
        case xercesc::DOMNode::ELEMENT_NODE:
            if (found != nullptr) {
                return nullptr;
            }
            found = static_cast<const xercesc::DOMElement *>(child);
            break;
        case xercesc::DOMNode::TEXT_NODE:
            if (!blank(child->getNodeValue())) {
                return nullptr;
            }
            break;
        case xercesc::DOMNode::COMMENT_NODE:
            break;
        // A CDATA section or a processing instruction lands here and refuses the transform, even
        // one that holds only white space.
        default:
            return nullptr;
        }
    }
    if (found == nullptr || !xercesc::XMLString::equals(found->getLocalName(), u"XPath")
        || !xercesc::XMLString::equals(found->getNamespaceURI(), signatureNamespace)) {
        return nullptr;
    }
    return found;
}

/// The expression: the XPath element's text; none when it holds anything but text.
bool expressionOf(const xercesc::DOMElement *xpath, std::u16string &expression)
{
    // The text may be split over several nodes, so the pieces are joined in document order. On
    // false the string may already hold some of them.
    for (const xercesc::DOMNode *child = xpath->getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
        const auto type = child->getNodeType();
        if (type != xercesc::DOMNode::TEXT_NODE && type != xercesc::DOMNode::CDATA_SECTION_NODE) {
            return false;
        }
        expression += child->getNodeValue();
    }
    return true;
}

/// The reference's nodes with every signature element below their top out of the tree, or,
/// when the top itself lies in a signature, nothing at all. The elements are taken out when
/// the chain is built and go back, in reverse order before their old next siblings, when the
/// chain is deleted after the digest.
class SignaturesLeftOut final : public TXFMBase
{
public:
    explicit SignaturesLeftOut(xercesc::DOMDocument *document)
        : TXFMBase(document)
    {}

    ~SignaturesLeftOut() override
    {
        // The tree takes a node back at the place it was taken from; a destructor must not
        // throw all the same.
        try {
            restore();
        } catch (...) {}
    }

    SignaturesLeftOut(const SignaturesLeftOut &) = delete;
    SignaturesLeftOut &operator=(const SignaturesLeftOut &) = delete;

    void setInput(TXFMBase *newInput) override
    {
        input = newInput;
        keepComments = input->getCommentsStatus();
        xercesc::DOMNode *top = nullptr;
        if (input->getOutputType() == DOM_NODES) {
            // Only a whole document or a single fragment gives a top node; an XPath node set
            // leaves it null.
            switch (input->getNodeType()) {
            case DOM_NODE_DOCUMENT:
                top = input->getDocument();
                break;
            case DOM_NODE_DOCUMENT_FRAGMENT:
            case DOM_NODE_DOCUMENT_NODE:
                top = input->getFragmentNode();
                break;
            default:
                break;
            }
        }
        // Anything else cannot stand before this transform; an empty result is then what
        // the digest gets, which matches no signed digest.
        if (top == nullptr || insideSignature(top)) {
            // From here on getOutputType reports a byte stream and readBytes ends it at once, so
            // the digest is taken over zero bytes.
            nothing_ = true;
            return;
        }
        leaveOut(top);
    }

    ioType getInputType() const override { return DOM_NODES; }

    ioType getOutputType() const override { return nothing_ ? BYTE_STREAM : DOM_NODES; }

    nodeType getNodeType() const override
    {
        return nothing_ ? DOM_NODE_NONE : input->getNodeType();
    }

    xercesc::DOMDocument *getDocument() const override { return input->getDocument(); }

    xercesc::DOMNode *getFragmentNode() const override { return input->getFragmentNode(); }

    const XMLCh *getFragmentId() const override { return input->getFragmentId(); }

    XSECXPathNodeList &getXPathNodeList() override { return input->getXPathNodeList(); }

    void activateComments() override
    {
        input->activateComments();
        keepComments = input->getCommentsStatus();
    }

    bool nameSpacesExpanded() const override { return input->nameSpacesExpanded(); }

    void expandNameSpaces() override { input->expandNameSpaces(); }

    unsigned int readBytes(XMLByte *const, const unsigned int) override { return 0; }

private:
    // Where a removed element stood. A null next means it was the last child, and insertBefore
    // then appends it.
    struct Place
    {
        xercesc::DOMNode *parent;
        xercesc::DOMNode *next;
        xercesc::DOMNode *element;
    };

    void leaveOut(xercesc::DOMNode *top)
    {
        // The search covers descendants only, which is enough because setInput has ruled out a top
        // that is a signature or lies in one.
        xercesc::DOMNodeList *found = nullptr;
        if (top->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE) {
            found = static_cast<xercesc::DOMDocument *>(top)->getElementsByTagNameNS(
                signatureNamespace, u"Signature");
        } else if (top->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            found = static_cast<xercesc::DOMElement *>(top)->getElementsByTagNameNS(
                signatureNamespace, u"Signature");
        }
        if (found == nullptr) {
            return;
        }
        // The list follows the tree, so the outermost signatures are read off it first.
        std::vector<xercesc::DOMNode *> outermost;
        for (XMLSize_t i = 0; i < found->getLength(); ++i) {
            xercesc::DOMNode *signature = found->item(i);
            // Asked of the parent, since the signature itself would answer true. With signature B
            // inside signature A only A is listed; B leaves and returns with it.
            if (!insideSignature(signature->getParentNode())) {
                outermost.push_back(signature);
            }
        }
        for (xercesc::DOMNode *signature : outermost) {
            xercesc::DOMNode *parent = signature->getParentNode();
            // The next sibling is read before the removal, which clears it. For adjacent
            // signatures S1 and S2 at the end of a parent, S1 is noted as standing before S2, and
            // S2 before null.
            places_.push_back({parent, signature->getNextSibling(), signature});
            parent->removeChild(signature);
        }
    }

    void restore()
    {
        // The last one removed goes back first: S2 returns to its place, and only then is S1
        // inserted before it. In removal order S2 would not yet be a child of the parent, and
        // insertBefore would throw.
        while (!places_.empty()) {
            const Place place = places_.back();
            places_.pop_back();
            place.parent->insertBefore(place.element, place.next);
        }
    }

    std::vector<Place> places_;
    bool nothing_ = false;
};

} // namespace

bool isSignatureFilter(const xercesc::DOMElement *transform)
{
    const xercesc::DOMElement *xpath = transform != nullptr ? xpathElement(transform) : nullptr;
    std::u16string expression;
    // The size test must come before the comparisons: it keeps the offset of the last one from
    // wrapping below zero, stops the two fixed parts from overlapping and refuses an empty prefix.
    // The parts take 22 and 11 characters, so 33 or fewer fail;
    // `not(ancestor-or-self::ds:Signature)` has 35 and leaves `ds`.
    if (xpath == nullptr || !expressionOf(xpath, expression)
        || expression.size() <= filterStart.size() + filterEnd.size()
        || expression.compare(0, filterStart.size(), filterStart) != 0
        || expression.compare(expression.size() - filterEnd.size(), filterEnd.size(), filterEnd)
               != 0) {
        return false;
    }
    const std::u16string prefix = expression.substr(
        filterStart.size(), expression.size() - filterStart.size() - filterEnd.size());
    // The lookup also rejects other text caught between the two parts: what is no prefix in scope
    // does not resolve to the signature namespace.
    return xercesc::XMLString::equals(xpath->lookupNamespaceURI(prefix.c_str()),
                                      signatureNamespace);
}

SignatureFilterTransform::SignatureFilterTransform(const XSECEnv *env)
    : DSIGTransform(env)
{}

SignatureFilterTransform::~SignatureFilterTransform() = default;

void SignatureFilterTransform::appendTransformer(TXFMChain *input)
{
    TXFMBase *filter = nullptr;
    // The chain must already hold a transformer, whose document the filter is built with. The
    // chain owns the filter once it is appended, so deleting the chain restores the tree.
    XSECnew(filter, SignaturesLeftOut(input->getLastTxfm()->getDocument()));
    input->appendTxfm(filter);
}

xercesc::DOMElement *SignatureFilterTransform::createBlankTransform(xercesc::DOMDocument *)
{
    return nullptr;
}

// Nothing is loaded, since appendTransformer uses no parameter of the element; the expression has
// to be judged with isSignatureFilter beforehand.
void SignatureFilterTransform::load() {}

} // namespace orvalen::plugin::xml::internal
