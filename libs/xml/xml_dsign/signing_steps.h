#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/signature.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_element.h"
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/signature_context.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

// The steps every XML signature creator takes, whatever back end holds the key: the contexts
// of the request and of the preset sub-types, the document read as the signing reads it, and
// the elements the request's XPaths select.
namespace orvalen::plugin::xml {

namespace internal {
class CanonicalChildren;
} // namespace internal

/// The request's own XML parameters, for a request without a preset sub-type.
SignatureContext requestedContext(const crypto::format::Signature &request);

/// "gost": an enveloped, exclusively canonicalised signature of the whole document, with KeyInfo.
SignatureContext gostContext();

/// "detached": exclusive canonicalisation and the SMEV transform, with the request's
/// reference and XPaths.
SignatureContext smevContext(const crypto::format::Signature::Xml &xml);

/// "xades": as "gost" with the XAdES properties; XAdES-T when the request asks for a time stamp.
SignatureContext xadesContext(const crypto::format::Signature &request);

/// A document read for signing: when the context names a canonicalisation it is the document
/// read again from its Exclusive XML Canonicalization, and `digest` may hold the digest of
/// that form for the signing (see `signXml`).
struct SigningDocument
{
    std::optional<XmlDocument> document;
    CanonicalDigest digest;
    /// The encoding the signed document is written in.
    XmlDocument::Encoding output;
    /// When set, the document element's content (all it held before the signature) is not in
    /// `document` but kept as text, to be written in its place by `writeSigned`.
    std::shared_ptr<internal::CanonicalChildren> children;
    /// When set, `document` holds the document element's content and a copy of it is kept as
    /// text, written by `writeSigned` in the place of the `contentNodes` first children of
    /// the document element (the signature follows them): for a signature that changes
    /// nothing of the document but adds itself as the document element's last child.
    std::shared_ptr<internal::CanonicalChildren> textBeside;
    std::size_t contentNodes = 0;

    /// How many elements of the local name Signature the content kept as text holds.
    unsigned signaturesApart() const;
};

/// Whether the context's first reference digests the whole document's exclusive canonical
/// form, which reading it for signing can digest on the way: a canonicalisation is named, no
/// element is to be signed, and the transforms are exactly enveloped-signature and exclusive
/// canonicalisation.
bool digestsCanonicalForm(const SignatureContext &context);

/// Parses `input` (raising what `XmlDocument` raises) and, when the context names a
/// canonicalisation, reads it again from its canonical form. With a provider, and when
/// `digestsCanonicalForm`, the canonical form is digested on the way with the provider's
/// hash of the algorithm `signXml` gives the certificate's references. The signed document
/// is to be written in `output`, or without it in the encoding the document declares. When
/// the signature needs no more than the document element (the form was digested, the
/// signature goes into the document element, the output is UTF-8), that element's content
/// is kept as text instead of being parsed again (see `SigningDocument::children`); when the
/// content is parsed but no element is selected for signing or as the signature's place and
/// the output is UTF-8, its text is kept beside the tree (see `SigningDocument::textBeside`).
SigningDocument readForSigning(std::istream &input,
                               const SignatureContext &context,
                               const boost::shared_ptr<crypto::IProvider> &provider = {},
                               const boost::shared_ptr<crypto::ICertificate> &certificate = {},
                               std::optional<XmlDocument::Encoding> output = std::nullopt);

/// Writes the signed document into `out` in its output encoding, without pretty printing: the
/// bytes its whole tree would give. Raises what `XmlDocument::write` raises; once only when
/// the content is kept as text.
void writeSigned(const SigningDocument &read, std::ostream &out);

/// The element the context's elementToSignXPath selects; none for an empty XPath or no match.
boost::optional<XmlElement> selectElementToSign(const XmlDocument &document,
                                                const SignatureContext &context);

/// The element the signature goes into (the document element for an empty
/// signToElementXPath), once both XPaths are known to select: 30028 naming the XPath when
/// elementToSignXPath selected nothing, 30027 when signToElementXPath selects nothing.
XmlElement requireSigningElements(const XmlDocument &document,
                                  const SignatureContext &context,
                                  const boost::optional<XmlElement> &elementToSign);

} // namespace orvalen::plugin::xml
