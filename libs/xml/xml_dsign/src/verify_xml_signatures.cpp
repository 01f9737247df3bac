#include "xml/xml_dsign/verify_xml_signatures.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "enveloped_document_transform.h"
#include "id_attributes.h"
#include "library_failures.h"
#include "shared/encoding.h"
#include "signature_filter_transform.h"
#include "signature_release.h"
#include "written_canonical_transform.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/dsig_transform_smev.h"
#include "xml/xml_dsign/remove_oasis_extensions.h"
#include "xml/xml_dsign/signer_certificate.h"
#include "xml/xml_dsign/uris.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGReferenceList.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/framework/XSECURIResolver.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>
#include <xsec/utils/XSECSafeBufferFormatter.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvalen::plugin::xml {

namespace {

// Room for any digest the references name (the library's own limit is 128 bytes).
constexpr unsigned digestRoom = 256;

// DSIGReference::checkHash of xml-security-c 2.0 takes its two digest buffers from the heap and
// loses them when working out the digest throws (a refused transform, URI or digest value):
// 256 bytes for every such reference. The same check and its manifest walk, with buffers of
// its own.
bool referencesHold(const DSIGReferenceList *references, std::string &failures)
{
    bool hold = true;
    const DSIGReferenceList::size_type size = references != nullptr ? references->getSize() : 0;
    for (DSIGReferenceList::size_type i = 0; i < size; ++i) {
        const DSIGReference *reference = references->item(i);
        XMLByte calculated[digestRoom];
        XMLByte stored[digestRoom];
        const unsigned calculatedLength = reference->calculateHash(calculated, digestRoom);
        const unsigned storedLength = reference->readHash(stored, digestRoom);
        if (calculatedLength != storedLength
            || std::memcmp(calculated, stored, calculatedLength) != 0) {
            const XMLCh *uri = reference->getURI();
            failures += "Reference URI=\"" + (uri != nullptr ? xmlToUtf8(uri) : std::string())
                        + "\" failed to verify\n";
            hold = false;
        }
        if (reference->isManifest()) {
            hold = referencesHold(reference->getManifestReferenceList(), failures) && hold;
        }
    }
    return hold;
}

using crypto::exception::CryptoException;

constexpr int SignatureFailed = 30036;

const std::wstring smevUri = L"urn://smev-gov-ru/xmldsig/transform";
const std::wstring envelopedUri = L"http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const std::wstring xpathUri = fromXml(internal::xpathTransformUri);

/// References are resolved inside the document only: a signature from outside must not make
/// the library open files or fetch URLs.
class NoExternalReferences final : public XSECURIResolver
{
public:
    xercesc::BinInputStream *resolveURI(const XMLCh *) override
    {
        throw XSECException(XSECException::ErrorOpeningURI,
                            "references outside the document are not resolved");
    }

    void setBaseURI(const XMLCh *) override {}

    XSECURIResolver *clone() override { return new NoExternalReferences; }
};

/// Matches the initialisation of the verification on every way out.
struct Terminate
{
    ~Terminate()
    {
        const std::lock_guard<std::mutex> lock(xmlSecurityMutex());
        XSECPlatformUtils::Terminate();
    }
};

/// The transforms a signature may name: the library's own C14N forms, the enveloped
/// signature and the SMEV form; the XPath filter only in its enveloped form (below). Anything
/// else (other XPath, XSLT, Base64 or an unknown URI) makes the signature invalid without
/// being run.
bool acceptedTransform(const std::wstring &uri)
{
    static const std::set<std::wstring> accepted = {
        envelopedUri,
        L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
        L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
        L"http://www.w3.org/2006/12/xml-c14n11",
        L"http://www.w3.org/2006/12/xml-c14n11#WithComments",
        L"http://www.w3.org/2001/10/xml-exc-c14n#",
        L"http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
        smevUri,
    };
    return accepted.count(uri) != 0;
}

/// A Transform of a reference, with where it stands.
struct TransformPlace
{
    std::size_t reference;
    std::size_t position;
    std::wstring algorithm;
    xercesc::DOMElement *element;
    xercesc::DOMElement *transforms;
};

/// The Algorithm of every SignedInfo/Reference/Transforms/Transform of the signature, in
/// document order, with the reference and place it belongs to. A Transform without its
/// Algorithm is logged and ends the collection.
std::vector<TransformPlace> applySignatureTransforms(const XmlElement &signature)
{
    std::vector<TransformPlace> places;
    try {
        for (const auto &signedInfo : signature.children(L"SignedInfo", L"*")) {
            const auto references = signedInfo.children(L"Reference", L"*");
            for (std::size_t r = 0; r < references.size(); ++r) {
                for (const auto &transforms : references[r].children(L"Transforms", L"*")) {
                    std::size_t position = 0;
                    for (const auto &transform : transforms.children(L"Transform", L"*")) {
                        places.push_back({r,
                                          position++,
                                          transform.attribute<std::wstring>(L"Algorithm"),
                                          transform.element(),
                                          transforms.element()});
                    }
                }
            }
        }
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(info) << "applySignatureTransforms: "
                                << boost::diagnostic_information(error);
    }
    return places;
}

/// Whether the transform is the XPath filter that leaves every signature out.
bool signatureFilter(const TransformPlace &place)
{
    return place.algorithm == xpathUri && internal::isSignatureFilter(place.element);
}

/// The first transform of the signature that is not run, if any. The XPath filter takes the
/// nodes its reference names, so only enveloped-signature transforms, which it includes, may
/// stand before it.
const TransformPlace *refusedTransform(const std::vector<TransformPlace> &places)
{
    std::set<std::size_t> changed; // references whose nodes a transform has already changed
    for (const auto &place : places) {
        if (signatureFilter(place)) {
            if (changed.count(place.reference) != 0) {
                return &place;
            }
            continue;
        }
        if (!acceptedTransform(place.algorithm)) {
            return &place;
        }
        if (place.algorithm != envelopedUri) {
            changed.insert(place.reference);
        }
    }
    return nullptr;
}

/// The URIs of the signature's references: those of its SignedInfo and those of the manifests
/// in its objects, which the library follows as well.
std::vector<std::wstring> referenceUris(const XmlElement &signature)
{
    std::vector<std::wstring> uris;
    for (const auto &signedInfo : signature.children(L"SignedInfo", L"*")) {
        for (const auto &reference : signedInfo.children(L"Reference", L"*")) {
            uris.push_back(reference.findAttribute(L"URI").value_or(std::wstring()));
        }
    }
    xercesc::DOMNodeList *references =
        signature.element()->getElementsByTagNameNS(toXml(dsigNamespace).c_str(), u"Reference");
    for (XMLSize_t i = 0; i < references->getLength(); ++i) {
        const XmlElement reference(static_cast<xercesc::DOMElement *>(references->item(i)));
        const xercesc::DOMNode *parent = reference.element()->getParentNode();
        if (parent != nullptr && xercesc::XMLString::equals(parent->getLocalName(), u"Manifest")) {
            uris.push_back(reference.findAttribute(L"URI").value_or(std::wstring()));
        }
    }
    return uris;
}

/// The Id a same-document reference names, as the library reads its URI, if any.
boost::optional<std::wstring> namedId(const std::wstring &uri)
{
    const internal::ReferenceTarget target = internal::referenceTarget(uri);
    if (target.kind != internal::ReferenceTarget::Kind::Id) {
        return boost::none;
    }
    return target.id;
}

/// A value that a reference names and two elements carry would let a forged copy stand in
/// for the signed element: such a document is refused before anything is checked.
void refuseRepeatedIds(XmlDocument &document, const std::vector<XmlElement> &signatures)
{
    std::map<std::u16string, unsigned> counts;
    for (const XmlElement &signature : signatures) {
        for (const std::wstring &uri : referenceUris(signature)) {
            if (const auto id = namedId(uri)) {
                counts.emplace(toXml(*id), 0);
            }
        }
    }
    if (counts.empty()) {
        return;
    }
    internal::countIdCarriers(document.document()->getDocumentElement(), counts);
    if (const auto repeated = internal::repeatedId(counts)) {
        internal::failOperation(SignatureFailed,
                                "xml signature verification",
                                "repeated id",
                                "the Id \"" + xmlToUtf8(repeated->c_str())
                                    + "\" is carried by more than one element");
    }
}

/// The text of the BinarySecurityToken below the parent whose wsu:Id the KeyInfo's
/// SecurityTokenReference names; the first token when the KeyInfo names none.
boost::optional<std::wstring> namedToken(const XmlElement &signature)
{
    xercesc::DOMNode *parentNode = signature.element()->getParentNode();
    if (parentNode == nullptr || parentNode->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) {
        return boost::none;
    }
    const XMLCh *parentNamespace = parentNode->getNamespaceURI();
    if (!parentNamespace || fromXml(parentNamespace) != wsseNamespace) {
        return boost::none;
    }
    boost::optional<std::wstring> wanted;
    for (const auto &keyInfo : signature.children(L"KeyInfo", dsigNamespace.c_str())) {
        const auto holder = keyInfo.child(L"SecurityTokenReference", wsseNamespace.c_str());
        const auto reference =
            holder ? holder->child(L"Reference", wsseNamespace.c_str()) : boost::none;
        if (reference) {
            wanted = namedId(reference->findAttribute(L"URI").value_or(std::wstring()));
            break;
        }
    }
    xercesc::DOMNodeList *tokens =
        static_cast<xercesc::DOMElement *>(parentNode)
            ->getElementsByTagNameNS(toXml(wsseNamespace).c_str(), u"BinarySecurityToken");
    for (XMLSize_t i = 0; i < tokens->getLength(); ++i) {
        const XmlElement token(static_cast<xercesc::DOMElement *>(tokens->item(i)));
        if (!wanted || token.findAttribute(L"Id", wsuNamespace.c_str()) == wanted) {
            return token.text();
        }
    }
    return std::wstring();
}

/// Runs a loaded transform of another list in a reference's chain, so that the SMEV
/// transforms and the XPath filter, which the library does not load, take their own places
/// between the others.
class PlacedTransform final : public DSIGTransform
{
public:
    PlacedTransform(const XSECEnv *env, DSIGTransform *loaded)
        : DSIGTransform(env)
        , loaded_(loaded)
    {}

    void appendTransformer(TXFMChain *input) override { loaded_->appendTransformer(input); }

    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *document) override
    {
        return loaded_->createBlankTransform(document);
    }

    void load() override {}

private:
    DSIGTransform *loaded_;
};

/// One signature: loaded with the host's own transforms out of the library's sight, those put
/// at their places in their references' chains, and checked with the certificate it names.
class SignatureCheck
{
public:
    /// `named`: the DER of the certificate the caller expects, preferred as the signer when a
    /// signature carries it; empty for none.
    SignatureCheck(XSECProvider &library, XSECEnv &env, XmlDocument &document, std::string named)
        : library_(library)
        , env_(env)
        , document_(document)
        , named_(std::move(named))
    {}

    SignatureInfo run(const XmlElement &element, const boost::optional<std::wstring> &token)
    {
        SignatureInfo info;
        for (const std::wstring &uri : referenceUris(element)) {
            const auto kind = internal::referenceTarget(uri).kind;
            if (kind == internal::ReferenceTarget::Kind::External) {
                BOOST_LOG_TRIVIAL(warning)
                    << "validation error: a reference outside the document is not followed";
                return info;
            }
            if (kind == internal::ReferenceTarget::Kind::Refused) {
                BOOST_LOG_TRIVIAL(warning) << "validation error: the reference URI \""
                                           << wideToUtf8(uri) << "\" is not accepted";
                return info;
            }
        }
        const auto places = applySignatureTransforms(element);
        if (const TransformPlace *refused = refusedTransform(places)) {
            BOOST_LOG_TRIVIAL(warning) << "validation error: the transform \""
                                       << wideToUtf8(refused->algorithm) << "\" is not accepted";
            return info;
        }

        const internal::ProvidedSignature signature(
            library_.newSignatureFromDOM(document_.document(), element.element()),
            internal::SignatureRelease{&library_});
        // Id attributes are recognised by their name, as the signing side writes them.
        signature->setIdByAttributeName(true);
        signature->registerIdAttributeNameNS(toXml(wsuNamespace).c_str(), u"Id");
        loadWithOwnTransforms(*signature, places);
        useEnvelopedDocuments(*signature, element.element());

        const auto text = token ? token : signerCertificate(element, named_);
        if (!text) {
            BOOST_LOG_TRIVIAL(warning) << "validation error: the signature carries no certificate";
            return info;
        }
        auto key = std::make_unique<PublicKey>(text->c_str());
        info.signer = key->certificate();
        signature->setSigningKey(key.release());
        // What DSIGSignature::verify does: every reference's digest, then the signature value.
        std::string failures;
        const bool referencesValid = referencesHold(signature->getReferenceList(), failures);
        const bool valueValid = signature->verifySignatureOnly();
        info.valid = referencesValid && valueValid;
        if (!info.valid) {
            BOOST_LOG_TRIVIAL(warning)
                << "validation error: " << failures << xmlToUtf8(signature->getErrMsgs());
        }
        return info;
    }

private:
    /// A reference over the whole document that takes the signature away and canonicalises
    /// exclusively is digested by canonicalising the document with the signature out of the
    /// tree: the same bytes, without the library's list of every node.
    void useEnvelopedDocuments(DSIGSignature &signature, xercesc::DOMElement *element)
    {
        DSIGReferenceList *references = signature.getReferenceList();
        const DSIGReferenceList::size_type size = references != nullptr ? references->getSize() : 0;
        for (DSIGReferenceList::size_type i = 0; i < size; ++i) {
            DSIGReference *reference = references->item(i);
            const XMLCh *uri = reference->getURI();
            DSIGTransformList *transforms = reference->getTransforms();
            if (uri != nullptr && *uri == 0 && internal::isEnvelopedExclusive(transforms)) {
                internal::useEnvelopedDocument(*transforms, &env_, element);
            } else if (transforms != nullptr) {
                internal::useWrittenCanonicalForms(*transforms, &env_);
            }
        }
    }

    void loadWithOwnTransforms(DSIGSignature &signature, const std::vector<TransformPlace> &places)
    {
        struct Detached
        {
            xercesc::DOMNode *parent;
            xercesc::DOMNode *next;
            xercesc::DOMElement *element;
        };

        std::vector<Detached> detached;
        std::vector<xercesc::DOMElement *> filters;
        std::set<std::size_t> rebuilt;
        for (const auto &place : places) {
            if (place.algorithm == smevUri) {
                detached.push_back({place.element->getParentNode(),
                                    place.element->getNextSibling(),
                                    place.element});
                rebuilt.insert(place.reference);
            } else if (signatureFilter(place)) {
                filters.push_back(place.element);
                rebuilt.insert(place.reference);
            }
        }
        if (rebuilt.empty()) {
            signature.load();
            return;
        }

        // The library does not know the SMEV transform: its elements are out of the tree
        // while the signature loads. It would take the XPath filter for an XPath expression
        // it cannot evaluate: the filter's elements name the enveloped-signature transform
        // meanwhile, which loads without looking at them. Both go back as they were
        // afterwards, so that the SignedInfo that is checked is the one that was signed.
        struct Restore
        {
            std::vector<Detached> &detached;
            std::vector<xercesc::DOMElement *> &filters;

            ~Restore()
            {
                const std::u16string xpath = toXml(xpathUri);
                for (xercesc::DOMElement *filter : filters) {
                    filter->setAttribute(u"Algorithm", xpath.c_str());
                }
                for (auto it = detached.rbegin(); it != detached.rend(); ++it) {
                    it->parent->insertBefore(it->element, it->next);
                }
            }
        };

        std::map<std::size_t, DSIGTransformList *> others;
        {
            const Restore restore{detached, filters};
            for (auto it = detached.rbegin(); it != detached.rend(); ++it) {
                it->parent->removeChild(it->element);
            }
            const std::u16string enveloped = toXml(envelopedUri);
            for (xercesc::DOMElement *filter : filters) {
                filter->setAttribute(u"Algorithm", enveloped.c_str());
            }
            signature.load();
            for (const auto &place : places) {
                if (rebuilt.count(place.reference) != 0 && others.count(place.reference) == 0) {
                    loaded_.emplace_back(
                        DSIGReference::loadTransforms(place.transforms, &formatter_, &env_));
                    others[place.reference] = loaded_.back().get();
                }
            }
        }

        DSIGReferenceList *references = signature.getReferenceList();
        for (const std::size_t r : rebuilt) {
            DSIGTransformList *list = references && r < references->getSize()
                                          ? references->item(r)->getTransforms()
                                          : nullptr;
            if (list == nullptr) {
                throw XSECException(XSECException::ExpectedDSIGChildNotFound,
                                    "no transform list for the host's own transforms");
            }
            while (list->getSize() != 0) {
                list->removeTransform(list->getSize() - 1);
            }
            const bool filtered = std::any_of(places.begin(), places.end(), [r](const auto &place) {
                return place.reference == r && signatureFilter(place);
            });
            DSIGTransformList *loaded = others[r];
            std::size_t next = 0;
            bool filterPlaced = false;
            for (const auto &place : places) {
                if (place.reference != r) {
                    continue;
                }
                if (place.algorithm == smevUri) {
                    auto smev = std::make_unique<DSIGTransformSMEV>(&env_);
                    smev->createBlankTransform(document_.document());
                    list->addTransform(smev.release());
                    continue;
                }
                DSIGTransform *copy = loaded->item(next++);
                if (signatureFilter(place)) {
                    // One filter does what any number of them do.
                    if (!filterPlaced) {
                        list->addTransform(new internal::SignatureFilterTransform(&env_));
                        filterPlaced = true;
                    }
                } else if (!(filtered && place.algorithm == envelopedUri)) {
                    // The filter leaves out this signature with all the others.
                    list->addTransform(new PlacedTransform(&env_, copy));
                }
            }
        }
    }

    XSECProvider &library_;
    XSECEnv &env_;
    XmlDocument &document_;
    std::string named_;
    XSECSafeBufferFormatter formatter_{
        "UTF-8", xercesc::XMLFormatter::NoEscapes, xercesc::XMLFormatter::UnRep_CharRef};
    std::vector<std::unique_ptr<DSIGTransformList>> loaded_;
};

std::vector<SignatureInfo> verifyAll(XmlDocument &document, const std::string &named)
{
    const auto signatures = document.elements(dsigNamespace, L"Signature");
    refuseRepeatedIds(document, signatures);
    std::vector<boost::optional<std::wstring>> tokens;
    for (const XmlElement &signature : signatures) {
        tokens.push_back(namedToken(signature));
    }

    try {
        removeOasisExtensions(document);
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(info) << "removeOasisExtensions: "
                                << boost::diagnostic_information(error);
    }

    XSECProvider library;
    NoExternalReferences resolver;
    library.setDefaultURIResolver(&resolver);
    XSECEnv env(document.document());
    SignatureCheck check(library, env, document, named);
    std::vector<SignatureInfo> result;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        // One signature's fault is that signature's verdict: the others are still checked.
        try {
            result.push_back(check.run(signatures[i], tokens[i]));
        } catch (const exception::XmlException &) {
            throw;
        } catch (...) {
            std::string message = "unknown error";
            try {
                throw;
            } catch (const XSECException &error) {
                message = xmlToUtf8(error.getMsg());
            } catch (const XSECCryptoException &error) {
                message = error.getMsg();
            } catch (const xercesc::XMLException &error) {
                message = xmlToUtf8(error.getMessage());
            } catch (const xercesc::DOMException &error) {
                message = xmlToUtf8(error.getMessage());
            } catch (const std::exception &error) {
                message = error.what();
            } catch (...) {}
            BOOST_LOG_TRIVIAL(warning) << "validation error: " << message;
            result.push_back({});
        }
    }
    return result;
}

} // namespace

std::vector<SignatureInfo> verifyXmlSignatures(XmlDocument &document,
                                               const boost::shared_ptr<crypto::IProvider> &provider,
                                               const boost::shared_ptr<crypto::ICertificate> &named)
{
    initializeXmlSignature(provider);
    const Terminate terminate;
    const std::string der = named ? named->encoded() : std::string();
    return internal::convertLibraryFailures(
        SignatureFailed, "xml signature verification", [&] { return verifyAll(document, der); });
}

} // namespace orvalen::plugin::xml
