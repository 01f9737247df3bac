#include "xml/xml_dsign/sign_xml.h"

#include "canonical_document_transform.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "enveloped_document_transform.h"
#include "id_attributes.h"
#include "library_failures.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "signature_release.h"
#include "written_canonical_transform.h"
#include "xml/xml_document/xml_category.h"
#include "xml/xml_document/xml_error.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/dsig_transform_smev.h"
#include "xml/xml_dsign/uris.h"
#include "xml/xml_dsign/xades_tsignature.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>

#include <algorithm>
#include <map>
#include <memory>

namespace orvalen::plugin::xml {

namespace {

using crypto::exception::CryptoException;

constexpr int AlgorithmNotFound = 30008;
constexpr int ElementToSignNotFound = 30028;
constexpr int SignatureFailed = 30036;
constexpr int NoXmlProvider = 30034;

const char *const envelopedUri = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const exclusiveUri = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const smevUri = "urn://smev-gov-ru/xmldsig/transform";
// The digest OIDs of the GOST handlers behind the digest URIs chosen below.
const char *const gost94DigestOid = "1.2.643.2.2.9";
const char *const gost2012_256DigestOid = "1.2.643.7.1.1.2.2";
const char *const gost2012_512DigestOid = "1.2.643.7.1.1.2.3";

[[noreturn]] void fail(const char *what, const std::string &message)
{
    internal::failOperation(SignatureFailed, "xml signature", what, message);
}

std::wstring freshUuid()
{
    return utf8ToWide(boost::uuids::to_string(boost::uuids::random_generator()()));
}

/// The first element, in document order, whose attribute `name` has the value.
boost::optional<XmlElement>
findById(const XmlElement &from, const std::wstring &name, const std::wstring &value)
{
    if (from.findAttribute(name.c_str()) == value) {
        return from;
    }
    for (const XmlElement &child : from.children()) {
        if (auto found = findById(child, name, value)) {
            return found;
        }
    }
    return boost::none;
}

/// The Transforms element of the signature's first reference.
boost::optional<XmlElement> referenceTransforms(xercesc::DOMElement *signature)
{
    const auto signedInfo = XmlElement(signature).child(L"SignedInfo", dsigNamespace.c_str());
    const auto references = signedInfo->children(L"Reference", dsigNamespace.c_str());
    return references.front().child(L"Transforms", dsigNamespace.c_str());
}

XmlElement signXmlImpl(XmlDocument &document,
                       boost::optional<XmlElement> &elementToSign,
                       boost::optional<XmlElement> &signTo,
                       const boost::shared_ptr<crypto::ICertificate> &certificate,
                       const SignatureContext &context,
                       const CanonicalDigest *digest)
{
    const auto provider = certificate->provider(true);

    XSECEnv env(document.document());
    env.setDSIGNSPrefix(u"ds");
    env.setIdByAttributeName(true);

    std::wstring idName = L"Id";
    if (!context.referenceNS.empty()) {
        idName = utf8ToWide(context.referenceNS) + L":Id";
    }

    std::wstring target;
    boost::optional<XmlElement> signedElement;
    if (elementToSign) {
        signedElement = elementToSign;
        // An empty Id names nothing: the element gets a fresh one.
        if (auto id = elementToSign->findAttribute(idName.c_str()); id && !id->empty()) {
            target = *id;
        } else {
            target = L"SigId-" + freshUuid();
            // A qualifier that is a prefix in scope gives the attribute its namespace, so
            // that the canonical form of the element is the same once the document is read
            // again; otherwise the attribute is written under its plain name.
            const XMLCh *ns = nullptr;
            if (!context.referenceNS.empty()) {
                ns = elementToSign->element()->lookupNamespaceURI(
                    toXml(utf8ToWide(context.referenceNS)).c_str());
            }
            if (ns != nullptr) {
                const std::wstring prefix = utf8ToWide(context.referenceNS);
                elementToSign->setAttribute(L"Id", target, fromXml(ns).c_str(), prefix.c_str());
            } else {
                elementToSign->setAttribute(idName.c_str(), target);
            }
        }
    } else if (!context.referenceURI.empty()) {
        target = utf8ToWide(context.referenceURI);
    }
    // The reference names what the library reads from its URI, which for an XPointer form
    // is not the text itself: the Id it reads is the one looked for and counted, and an Id
    // of the element to sign must name that element.
    const internal::ReferenceTarget named =
        internal::referenceTarget(target.empty() ? std::wstring() : L"#" + target);
    if (named.kind == internal::ReferenceTarget::Kind::Refused
        || (elementToSign
            && (named.kind != internal::ReferenceTarget::Kind::Id || named.id != target))) {
        fail("reference URI", "the reference \"#" + wideToUtf8(target) + "\" is not accepted");
    }
    if (!elementToSign && named.kind == internal::ReferenceTarget::Kind::Id) {
        signedElement = findById(document.root(), idName, named.id);
    }

    if (signedElement && signTo
        && (*signTo == *signedElement || signedElement->contains(*signTo))) {
        XML_THROW(exception::XmlException(makeXmlError(IncorrectSignToElementXPath)));
    }
    // A reference over the whole document covers the signature too: without the enveloped
    // signature transform it could never verify.
    if (target.empty()
        && std::find(context.transforms.begin(), context.transforms.end(), envelopedUri)
               == context.transforms.end()) {
        BOOST_THROW_EXCEPTION(CryptoException(ElementToSignNotFound));
    }
    // The library digests the first element that carries the value; another one carrying it
    // would make the signature cover whichever comes first.
    if (named.kind == internal::ReferenceTarget::Kind::Id) {
        std::map<std::u16string, unsigned> counts{{toXml(named.id), 0}};
        internal::countIdCarriers(document.document()->getDocumentElement(), counts);
        if (internal::repeatedId(counts)) {
            fail("repeated id",
                 "the Id \"" + wideToUtf8(named.id) + "\" is carried by more than one element");
        }
    }

    XSECProvider library;
    const internal::ProvidedSignature signature(library.newSignature(),
                                                internal::SignatureRelease{&library});
    signature->setIdByAttributeName(true);
    signature->setDSIGNSPrefix(u"ds");
    signature->setPrettyPrint(false);
    if (!context.referenceNS.empty()) {
        signature->registerIdAttributeNameNS(toXml(utf8ToWide(context.referenceNS)).c_str(), u"Id");
        signature->registerIdAttributeName(toXml(idName).c_str());
    }

    const std::wstring canonicalization =
        context.canonicalization.empty() ? exclusiveC14nUri : utf8ToWide(context.canonicalization);
    // The algorithms of the certificate's own digest: a GOST R 34.10-2001 key signs with
    // GOST R 34.11-94, a 2012 key with the Streebog of its length.
    const std::string hashOid = certificate->hashAlgorithm();
    const bool wide = hashOid == gost2012_512DigestOid;
    const bool gost94 = hashOid == gost94DigestOid;
    const std::wstring &signatureUri = gost94 ? gost2001SignatureUri
                                       : wide ? gost2012_512SignatureUri
                                              : gost2012_256SignatureUri;
    const std::wstring &digestUri = gost94 ? gost94DigestUri
                                    : wide ? gost2012_512DigestUri
                                           : gost2012_256DigestUri;

    xercesc::DOMElement *element = signature->createBlankSignature(
        document.document(), toXml(canonicalization).c_str(), toXml(signatureUri).c_str());
    const XmlElement result(element);

    if (context.addKeyInfo) {
        signature->appendX509Data()->appendX509Certificate(
            toXml(utf8ToWide(base64::encode(certificate->encoded()))).c_str());
    }

    const std::wstring uri = target.empty() ? std::wstring() : L"#" + target;
    DSIGReference *reference =
        signature->createReference(toXml(uri).c_str(), toXml(digestUri).c_str());
    for (const std::string &transform : context.transforms) {
        if (transform == smevUri) {
            DSIGTransformList *list = reference->getTransforms();
            if (list == nullptr) {
                // The library makes the Transforms element only for a transform it knows:
                // one is added and taken away again, which leaves the element and list.
                reference->appendBase64Transform();
                list = reference->getTransforms();
                list->removeTransform(list->getSize() - 1);
                const auto placeholder = referenceTransforms(element)->children().back();
                placeholder.element()->getParentNode()->removeChild(placeholder.element());
                placeholder.element()->release();
            }
            auto smev = std::make_unique<DSIGTransformSMEV>(&env);
            xercesc::DOMElement *transformElement = smev->createBlankTransform(document.document());
            referenceTransforms(element)->element()->appendChild(transformElement);
            list->addTransform(smev.release());
        } else if (transform == exclusiveUri) {
            reference->appendCanonicalizationTransform(toXml(exclusiveC14nUri).c_str());
        } else if (transform == envelopedUri) {
            reference->appendEnvelopedSignatureTransform();
        } else {
            BOOST_THROW_EXCEPTION(CryptoException(AlgorithmNotFound)
                                  << crypto::exception::Message_(transform));
        }
    }

    // The whole document, enveloped and exclusively canonicalised, of a document parsed from
    // its own exclusive canonical form: the two transforms give those bytes back (the
    // document differs from what was parsed only by the signature they take away).
    const std::set<std::string> envelopedExclusive{envelopedUri, exclusiveUri};
    if (digest != nullptr && !digest->value.empty() && target.empty()
        && context.transforms == envelopedExclusive
        && digest->algorithm == referenceDigestAlgorithm(*certificate)) {
        DSIGTransformList *list = reference->getTransforms();
        while (list->getSize() != 0) {
            list->removeTransform(list->getSize() - 1);
        }
        list->addTransform(
            new internal::CanonicalDocumentTransform(&env, digest->algorithm, digest->value));
    } else if (target.empty() && context.transforms == envelopedExclusive) {
        // Any other document: canonicalised with the signature out of the tree, without a list
        // of every node.
        internal::useEnvelopedDocument(*reference->getTransforms(), &env, element);
    } else if (reference->getTransforms() != nullptr) {
        internal::useWrittenCanonicalForms(*reference->getTransforms(), &env);
    }

    if (context.xades) {
        // The certificate digest of the properties is made by the certificate's provider.
        if (!provider) {
            BOOST_THROW_EXCEPTION(CryptoException(NoXmlProvider));
        }
        const std::wstring propertiesId = freshUuid() + L"-signedprops";
        const XadesTsignature properties(document,
                                         provider,
                                         certificate,
                                         digestUri,
                                         propertiesId,
                                         L"ds",
                                         exclusiveC14nUri,
                                         context.xadesT,
                                         result);
        signature->createReference(toXml(L"#" + propertiesId).c_str(),
                                   toXml(digestUri).c_str(),
                                   toXml(signedPropertiesType).c_str());
    }

    // In its place before signing: an inclusive canonical form of SignedInfo takes the
    // namespaces in scope there.
    (signTo ? *signTo : document.root()).appendChild(result);
    signature->setPrettyPrint(false);
    signature->setSigningKey(new PrivateKey(certificate));
    signature->sign();
    return result;
}

} // namespace

XmlElement signXml(XmlDocument &document,
                   boost::optional<XmlElement> &elementToSign,
                   boost::optional<XmlElement> &signTo,
                   const boost::shared_ptr<crypto::ICertificate> &certificate,
                   const SignatureContext &context)
{
    return internal::convertLibraryFailures(SignatureFailed, "xml signature", [&] {
        return signXmlImpl(document, elementToSign, signTo, certificate, context, nullptr);
    });
}

XmlElement signXml(XmlDocument &document,
                   boost::optional<XmlElement> &elementToSign,
                   boost::optional<XmlElement> &signTo,
                   const boost::shared_ptr<crypto::ICertificate> &certificate,
                   const SignatureContext &context,
                   const CanonicalDigest &digest)
{
    return internal::convertLibraryFailures(SignatureFailed, "xml signature", [&] {
        return signXmlImpl(document, elementToSign, signTo, certificate, context, &digest);
    });
}

std::string referenceDigestAlgorithm(crypto::ICertificate &certificate)
{
    const std::string hashOid = certificate.hashAlgorithm();
    return hashOid == gost94DigestOid || hashOid == gost2012_512DigestOid ? hashOid
                                                                          : gost2012_256DigestOid;
}

} // namespace orvalen::plugin::xml
