#pragma once

#include <xercesc/dom/DOMElement.hpp>
#include <xsec/dsig/DSIGTransform.hpp>

class DSIGTransformList;

namespace orvalen::plugin::xml::internal {

/// Stands in a reference's chain over the whole document for the enveloped-signature
/// transform followed by exclusive canonicalisation without comments: the signature element
/// is taken out of the tree while the document is canonicalised and put back at its place
/// once the bytes are read, which gives the bytes the two transforms give without listing
/// every node of the document first. The transforms' elements stay as the library wrote or
/// read them; this object only feeds the digest.
class EnvelopedDocumentTransform final : public DSIGTransform
{
public:
    EnvelopedDocumentTransform(const XSECEnv *env, xercesc::DOMElement *signature);
    ~EnvelopedDocumentTransform() override;

    EnvelopedDocumentTransform(const EnvelopedDocumentTransform &) = delete;
    EnvelopedDocumentTransform &operator=(const EnvelopedDocumentTransform &) = delete;

    void appendTransformer(TXFMChain *input) override;

    /// Never asked for: the library's own transforms wrote the elements.
    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *parentDoc) override;

    void load() override;

private:
    xercesc::DOMElement *signature_;
};

/// Whether the list is exactly the enveloped-signature transform followed by exclusive
/// canonicalisation without comments and without an inclusive prefix list.
bool isEnvelopedExclusive(const DSIGTransformList *transforms);

/// Replaces such a list's transforms by one `EnvelopedDocumentTransform` of the signature.
void useEnvelopedDocument(DSIGTransformList &transforms,
                          const XSECEnv *env,
                          xercesc::DOMElement *signature);

} // namespace orvalen::plugin::xml::internal
