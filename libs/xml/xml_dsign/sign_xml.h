#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_element.h"
#include "xml/xml_dsign/signature_context.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::xml {

/// Builds one GOST XML-DSig signature over the document with the certificate's private key
/// and answers the signature element, left as the last child of the document element for
/// the caller to place. The reference points at `elementToSign` (which may receive a new Id
/// attribute), else at the element whose Id is `context.referenceURI`, else at the whole
/// document. `initializeXmlSignature` must be in effect. Failures raise CryptoException: the
/// XML code of an XML error (31012 when `signTo` is or lies inside the element to sign),
/// 30008 for an unknown transform, 30036 for errors of the XML libraries.
XmlElement signXml(XmlDocument &document,
                   boost::optional<XmlElement> &elementToSign,
                   boost::optional<XmlElement> &signTo,
                   const boost::shared_ptr<crypto::ICertificate> &certificate,
                   const SignatureContext &context);

/// The digest of a document's Exclusive XML Canonicalization without comments, made while
/// the document was read again from it: the OID of its algorithm and its octets (both empty
/// when none was made).
struct CanonicalDigest
{
    std::string algorithm;
    std::string value;
};

/// The OID of the digest that `signXml` gives the references of a signature made with the
/// certificate: GOST R 34.11-2012 of 512 bits for a key that digests so, GOST R 34.11-94 for
/// one that digests with it, else GOST R 34.11-2012 of 256 bits.
std::string referenceDigestAlgorithm(crypto::ICertificate &certificate);

/// The same for a document parsed from its Exclusive XML Canonicalization without comments,
/// and not changed since, whose canonical form was digested as `digest` on the way. A
/// reference over the whole document whose transforms are exactly enveloped-signature and
/// exclusive canonicalisation, and whose digest algorithm is the digest's, takes that digest:
/// once the signature is taken away the document is the one those bytes gave, and
/// canonicalising that gives the bytes again. The signature written and its digests are
/// those of the other form; only the work is less.
XmlElement signXml(XmlDocument &document,
                   boost::optional<XmlElement> &elementToSign,
                   boost::optional<XmlElement> &signTo,
                   const boost::shared_ptr<crypto::ICertificate> &certificate,
                   const SignatureContext &context,
                   const CanonicalDigest &digest);

} // namespace orvalen::plugin::xml
