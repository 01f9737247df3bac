/*
 * Runs XPath expressions through Xalan over an existing Xerces document and returns the first
 * element selected. The constructor wraps the document once; each evaluation then maps the context
 * node into that wrapper, compiles and executes the expression, and maps the result back to a
 * Xerces node. The parts needed for an evaluation are local to it, while the wrapper is shared
 * between calls.
 */
#include "xpath_helper.h"

#include <xalanc/DOMSupport/XalanDocumentPrefixResolver.hpp>
#include <xalanc/PlatformSupport/NullPrintWriter.hpp>
#include <xalanc/XPath/NodeRefListBase.hpp>
#include <xalanc/XPath/XObject.hpp>
#include <xalanc/XPath/XObjectFactoryDefault.hpp>
#include <xalanc/XPath/XPath.hpp>
#include <xalanc/XPath/XPathConstructionContextDefault.hpp>
#include <xalanc/XPath/XPathEnvSupportDefault.hpp>
#include <xalanc/XPath/XPathExecutionContextDefault.hpp>
#include <xalanc/XPath/XPathProcessorImpl.hpp>
#include <xalanc/XPath/XalanXPathException.hpp>

namespace orvalen::plugin::xml::internal {

namespace {

// Reports a failing expression by exception only, where Xalan's own construction context
// would also print it to the standard error stream.
class QuietConstructionContext final : public xalanc::XPathConstructionContextDefault
{
public:
    explicit QuietConstructionContext(xalanc::MemoryManager &memory)
        : XPathConstructionContextDefault(memory)
    {}

    // Only errors stop the compilation; warnings and messages are dropped without a trace.
    void problem(eSource,
                 eClassification classification,
                 const xalanc::XalanDOMString &message,
                 const xalanc::Locator *locator,
                 const xalanc::XalanNode *) override
    {
        if (classification == eError) {
            throw xalanc::XalanXPathException(message, getMemoryManager(), locator);
        }
    }

    // Both overloads must be overridden to keep Xalan silent; this one forwards without a locator,
    // so the rule stands in one place.
    void problem(eSource source,
                 eClassification classification,
                 const xalanc::XalanDOMString &message,
                 const xalanc::XalanNode *node) override
    {
        problem(source, classification, message, nullptr, node);
    }
};

} // namespace

// The three false flags leave wrapper nodes to be built as queries reach them, so evaluations on
// one helper must not run at the same time. The liaison must come first among the members, since
// the other two are made from it.
XpathHelper::XpathHelper(xercesc::DOMDocument *document)
    : liaison_(xalanc::XalanMemMgrs::getDefaultXercesMemMgr())
    , support_(liaison_)
    , wrapper_(
          liaison_.mapDocumentToWrapper(liaison_.createDocument(document, false, false, false)))
{}

XpathHelper::~XpathHelper() = default;

xercesc::DOMElement *XpathHelper::evaluate(const std::u16string &expression,
                                           const xercesc::DOMNode *context)
{
    xalanc::MemoryManager &memory = xalanc::XalanMemMgrs::getDefaultXercesMemMgr();
    xalanc::XalanNode *start = context ? wrapper_->mapNode(context) : wrapper_;
    // Prefixes are resolved from the declarations found in the document, so an expression needs no
    // bindings from its caller.
    const xalanc::XalanDocumentPrefixResolver resolver(
        wrapper_, xalanc::XalanDOMString(memory), memory);
    // The evaluation is put together here rather than through XPathEvaluator so that Xalan's
    // problem reports go nowhere: a failing expression is reported as an exception only.
    xalanc::NullPrintWriter quiet(memory);
    xalanc::XPathEnvSupportDefault environment(memory);
    environment.setPrintWriter(&quiet);
    xalanc::XObjectFactoryDefault objects(memory);
    xalanc::XPathExecutionContextDefault execution(
        environment, support_, objects, start, nullptr, &resolver);
    QuietConstructionContext construction(memory);
    xalanc::XPathProcessorImpl processor(memory);
    xalanc::XPath xpath(memory);
    // No variables are ever bound, so a variable reference is an error of the expression.
    processor.initXPath(xpath,
                        construction,
                        xalanc::XalanDOMString(expression.c_str(), memory),
                        resolver,
                        nullptr,
                        false);
    // The result is declared after the factory that makes its value, so it is released first.
    const xalanc::XObjectPtr result = xpath.execute(start, resolver, execution);
    // Numbers, strings and booleans are valid results but hold no nodes, so they answer null
    // instead of an error.
    if (result.null()
        || (result->getType() != xalanc::XObject::eTypeNodeSet
            && result->getType() != xalanc::XObject::eTypeNodeSetNodeProxy)) {
        return nullptr;
    }
    const xalanc::NodeRefListBase &nodes = result->nodeset();
    // Attributes and text nodes are passed over: a set of one text node followed by o:item yields
    // o:item.
    for (xalanc::NodeRefListBase::size_type i = 0; i < nodes.getLength(); ++i) {
        const xercesc::DOMNode *node = wrapper_->mapNode(nodes.item(i));
        if (node && node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            // Xalan's view is const, but the constructor received the document as non-const, so
            // giving back a mutable element is legitimate.
            return const_cast<xercesc::DOMElement *>(
                static_cast<const xercesc::DOMElement *>(node));
        }
    }
    return nullptr;
}

} // namespace orvalen::plugin::xml::internal
