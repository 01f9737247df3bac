#include "xml/xml_dsign/verify_xml_signatures.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/dsig_transform_smev.h"
#include "xml/xml_dsign/remove_oasis_extensions.h"
#include "xml/xml_dsign/uris.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include "enveloped_document_transform.h"
#include "id_attributes.h"
#include "library_failures.h"
#include "signature_release.h"
#include "shared/encoding.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xsec/dsig/DSIGKeyInfoList.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGReferenceList.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/framework/XSECURIResolver.hpp>
#include <xsec/utils/XSECSafeBufferFormatter.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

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
/// signature and the SMEV form. Anything else (XPath, XSLT, Base64 or an unknown URI) makes
/// the signature invalid without being run.
bool acceptedTransform(const std::wstring &uri)
{
    static const std::set<std::wstring> accepted = {
        L"http://www.w3.org/2000/09/xmldsig#enveloped-signature",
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
    const std::u16string repeated = internal::repeatedId(counts);
    if (!repeated.empty()) {
        internal::failOperation(SignatureFailed,
                                "xml signature verification",
                                "repeated id",
                                "the Id \"" + xmlToUtf8(repeated.c_str())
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
    xercesc::DOMNodeList *tokens = static_cast<xercesc::DOMElement *>(parentNode)
                                       ->getElementsByTagNameNS(toXml(wsseNamespace).c_str(),
                                                                u"BinarySecurityToken");
    for (XMLSize_t i = 0; i < tokens->getLength(); ++i) {
        const XmlElement token(static_cast<xercesc::DOMElement *>(tokens->item(i)));
        if (!wanted || token.findAttribute(L"Id", wsuNamespace.c_str()) == wanted) {
            return token.text();
        }
    }
    return std::wstring();
}

/// The certificate text of a signature outside a WS-Security header: the first certificate
/// of the first X.509 item of its KeyInfo.
boost::optional<std::wstring> keyInfoCertificate(DSIGSignature &signature)
{
    const DSIGKeyInfoList *keys = signature.getKeyInfoList();
    for (size_t i = 0; keys && i < keys->getSize(); ++i) {
        const DSIGKeyInfo *item = keys->item(i);
        if (item->getKeyInfoType() != DSIGKeyInfo::KEYINFO_X509) {
            continue;
        }
        const auto *data = static_cast<const DSIGKeyInfoX509 *>(item);
        if (data->getCertificateListSize() == 0 || data->getCertificateItem(0) == nullptr) {
            return boost::none;
        }
        return fromXml(data->getCertificateItem(0));
    }
    return boost::none;
}

/// Runs a loaded transform of another list in a reference's chain, so that the SMEV
/// transforms, which the library cannot load, take their own places between the others.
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

/// One signature: loaded with its SMEV transforms out of the tree, those put back at their
/// places in their references' chains, and checked with the certificate it names.
class SignatureCheck
{
public:
    SignatureCheck(XSECProvider &library, XSECEnv &env, XmlDocument &document)
        : library_(library)
        , env_(env)
        , document_(document)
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
        for (const auto &place : places) {
            if (!acceptedTransform(place.algorithm)) {
                BOOST_LOG_TRIVIAL(warning)
                    << "validation error: the transform \"" << wideToUtf8(place.algorithm)
                    << "\" is not accepted";
                return info;
            }
        }

        const internal::ProvidedSignature signature(
            library_.newSignatureFromDOM(document_.document(), element.element()),
            internal::SignatureRelease{&library_});
        // Id attributes are recognised by their name, as the signing side writes them.
        signature->setIdByAttributeName(true);
        signature->registerIdAttributeNameNS(toXml(wsuNamespace).c_str(), u"Id");
        loadWithoutSmev(*signature, places);
        useEnvelopedDocuments(*signature, element.element());

        const auto text = token ? token : keyInfoCertificate(*signature);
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
            }
        }
    }

    void loadWithoutSmev(DSIGSignature &signature, const std::vector<TransformPlace> &places)
    {
        struct Detached
        {
            xercesc::DOMNode *parent;
            xercesc::DOMNode *next;
            xercesc::DOMElement *element;
        };
        std::vector<Detached> detached;
        std::set<std::size_t> smevReferences;
        for (const auto &place : places) {
            if (place.algorithm == smevUri) {
                detached.push_back(
                    {place.element->getParentNode(), place.element->getNextSibling(), place.element});
                smevReferences.insert(place.reference);
            }
        }
        if (detached.empty()) {
            signature.load();
            return;
        }

        // The library does not know the SMEV transform: its elements are out of the tree
        // while the signature loads and go back to their places afterwards, so that the
        // SignedInfo that is checked is the one that was signed.
        struct Restore
        {
            std::vector<Detached> &detached;

            ~Restore()
            {
                for (auto it = detached.rbegin(); it != detached.rend(); ++it) {
                    it->parent->insertBefore(it->element, it->next);
                }
            }
        };
        std::map<std::size_t, DSIGTransformList *> others;
        {
            for (auto it = detached.rbegin(); it != detached.rend(); ++it) {
                it->parent->removeChild(it->element);
            }
            const Restore restore{detached};
            signature.load();
            for (const auto &place : places) {
                if (place.algorithm == smevUri && others.count(place.reference) == 0) {
                    loaded_.emplace_back(
                        DSIGReference::loadTransforms(place.transforms, &formatter_, &env_));
                    others[place.reference] = loaded_.back().get();
                }
            }
        }

        DSIGReferenceList *references = signature.getReferenceList();
        for (const std::size_t r : smevReferences) {
            DSIGTransformList *list = references && r < references->getSize()
                                          ? references->item(r)->getTransforms()
                                          : nullptr;
            if (list == nullptr) {
                throw XSECException(XSECException::ExpectedDSIGChildNotFound,
                                    "no transform list for the SMEV transform");
            }
            while (list->getSize() != 0) {
                list->removeTransform(list->getSize() - 1);
            }
            DSIGTransformList *loaded = others[r];
            std::size_t next = 0;
            for (const auto &place : places) {
                if (place.reference != r) {
                    continue;
                }
                if (place.algorithm == smevUri) {
                    auto smev = std::make_unique<DSIGTransformSMEV>(&env_);
                    smev->createBlankTransform(document_.document());
                    list->addTransform(smev.release());
                } else {
                    list->addTransform(new PlacedTransform(&env_, loaded->item(next++)));
                }
            }
        }
    }

    XSECProvider &library_;
    XSECEnv &env_;
    XmlDocument &document_;
    XSECSafeBufferFormatter formatter_{
        "UTF-8", xercesc::XMLFormatter::NoEscapes, xercesc::XMLFormatter::UnRep_CharRef};
    std::vector<std::unique_ptr<DSIGTransformList>> loaded_;
};

std::vector<SignatureInfo> verifyAll(XmlDocument &document)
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
    SignatureCheck check(library, env, document);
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
            } catch (...) {
            }
            BOOST_LOG_TRIVIAL(warning) << "validation error: " << message;
            result.push_back({});
        }
    }
    return result;
}

} // namespace

std::vector<SignatureInfo> verifyXmlSignatures(XmlDocument &document,
                                               const boost::shared_ptr<crypto::IProvider> &provider)
{
    initializeXmlSignature(provider);
    const Terminate terminate;
    return internal::convertLibraryFailures(
        SignatureFailed, "xml signature verification", [&] { return verifyAll(document); });
}

} // namespace orvalen::plugin::xml
