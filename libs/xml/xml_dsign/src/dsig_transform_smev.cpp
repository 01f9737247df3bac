/*
 * Adds the SMEV transform to XML-Security-C's signature machinery: it creates the Transform
 * element that names the algorithm and appends the matching transformer to a processing chain. The
 * element made last is remembered, so the transformer is then built for that element's document.
 */
#include "xml/xml_dsign/dsig_transform_smev.h"

#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/txfm_smev.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include <string>

namespace orvalen::plugin::xml {

const wchar_t *const smevTransformUri = L"urn://smev-gov-ru/xmldsig/transform";

namespace {

const char16_t dsigNamespace[] = u"http://www.w3.org/2000/09/xmldsig#";

} // namespace

DSIGTransformSMEV::DSIGTransformSMEV(const XSECEnv *env)
    : DSIGTransform(env)
{}

DSIGTransformSMEV::~DSIGTransformSMEV() = default;

void DSIGTransformSMEV::appendTransformer(TXFMChain *input)
{
    // Takes the document from the element created here, else from the node the base class holds,
    // else from the environment.
    xercesc::DOMDocument *document = element_      ? element_->getOwnerDocument()
                                     : mp_txfmNode ? mp_txfmNode->getOwnerDocument()
                                                   : mp_env->getParentDocument();
    TXFMSMEV *transform = nullptr;
    XSECnew(transform, TXFMSMEV(document));
    input->appendTxfm(transform);
}

xercesc::DOMElement *DSIGTransformSMEV::createBlankTransform(xercesc::DOMDocument *)
{
    const XMLCh *prefix = mp_env->getDSIGNSPrefix();
    // With the prefix "ds" the name is ds:Transform; with a null or empty prefix it is plain
    // Transform.
    std::u16string name =
        prefix && *prefix ? std::u16string(prefix) + u":Transform" : std::u16string(u"Transform");
    xercesc::DOMElement *element =
        mp_env->getParentDocument()->createElementNS(dsigNamespace, name.c_str());
    element->setAttributeNS(nullptr, u"Algorithm", toXml(smevTransformUri).c_str());
    element_ = element;
    mp_txfmNode = element;
    return element;
}

// Nothing is read from the element, as this transform takes no parameters.
void DSIGTransformSMEV::load() {}

} // namespace orvalen::plugin::xml
