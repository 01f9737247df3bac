#pragma once

#include <xercesc/dom/DOMElement.hpp>
#include <xsec/dsig/DSIGTransform.hpp>

namespace orvalen::plugin::xml::internal {

/// The XPath transform's URI.
extern const char16_t xpathTransformUri[];

/// Whether the XPath transform element holds exactly the enveloped form of the XPath filter,
/// `not(ancestor-or-self::P:Signature)` without white space, P a prefix that the XPath
/// element's scope binds to the XML signature namespace.
bool isSignatureFilter(const xercesc::DOMElement *transform);

/// That filter, as XPath evaluates it: the node set it is given without every XML signature
/// element and everything below it, not only the signature that holds the reference. It
/// stands first in its reference's chain and takes the reference's nodes, the whole document
/// or the element an Id names; those signature elements are out of the tree while the rest of
/// the chain reads the nodes, and back at their places when the chain goes. An element that is
/// itself inside a signature leaves nothing.
class SignatureFilterTransform final : public DSIGTransform
{
public:
    explicit SignatureFilterTransform(const XSECEnv *env);
    ~SignatureFilterTransform() override;

    SignatureFilterTransform(const SignatureFilterTransform &) = delete;
    SignatureFilterTransform &operator=(const SignatureFilterTransform &) = delete;

    void appendTransformer(TXFMChain *input) override;

    /// Never asked for: the signature's own element stays as it was read.
    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *parentDoc) override;

    void load() override;
};

} // namespace orvalen::plugin::xml::internal
