#pragma once

#include <xsec/dsig/DSIGTransform.hpp>

#include <string>

namespace orvalen::plugin::xml::internal {

/// Stands in a reference's chain for the enveloped-signature transform followed by exclusive
/// canonicalisation without comments, over the whole document, when the document was parsed
/// from its own exclusive canonical form and has changed since only by gaining the signature
/// that holds the reference: the two transforms then give exactly those bytes again, so the
/// chain hands on the digest made of them while they were read (of algorithm `algorithm`,
/// a digest OID) instead of listing the document's nodes and canonicalising it anew. The
/// transforms' elements are written by the library as usual; this object only feeds the
/// digest while the library signs.
class CanonicalDocumentTransform final : public DSIGTransform
{
public:
    CanonicalDocumentTransform(const XSECEnv *env, std::string algorithm, std::string digest);
    ~CanonicalDocumentTransform() override;

    CanonicalDocumentTransform(const CanonicalDocumentTransform &) = delete;
    CanonicalDocumentTransform &operator=(const CanonicalDocumentTransform &) = delete;

    void appendTransformer(TXFMChain *input) override;

    /// Never asked for: the library's own transforms wrote the elements.
    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *parentDoc) override;

    void load() override;

private:
    std::string algorithm_;
    std::string digest_;
};

} // namespace orvalen::plugin::xml::internal
