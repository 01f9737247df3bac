/*
 * Feeds a ready digest into a reference's transform chain, as a DigestedInput that carries the
 * algorithm's OID and the octets.
 */
#include "canonical_document_transform.h"

#include "xml/xml_dsign/txfm.h"

#include <xsec/framework/XSECError.hpp>
#include <xsec/transformers/TXFMChain.hpp>

namespace orvalen::plugin::xml::internal {

CanonicalDocumentTransform::CanonicalDocumentTransform(const XSECEnv *env,
                                                       std::string algorithm,
                                                       std::string digest)
    : DSIGTransform(env)
    , algorithm_(std::move(algorithm))
    , digest_(std::move(digest))
{}

CanonicalDocumentTransform::~CanonicalDocumentTransform() = default;

void CanonicalDocumentTransform::appendTransformer(TXFMChain *input)
{
    TXFMBase *digested = nullptr;
    // The input chain must already hold a transform to take the document from; it owns the new one
    // once appended.
    XSECnew(digested, DigestedInput(input->getLastTxfm()->getDocument(), algorithm_, digest_));
    input->appendTxfm(digested);
}

xercesc::DOMElement *CanonicalDocumentTransform::createBlankTransform(xercesc::DOMDocument *)
{
    return nullptr;
}

// Nothing is read from a Transform element: the constructor supplied everything.
void CanonicalDocumentTransform::load() {}

} // namespace orvalen::plugin::xml::internal
