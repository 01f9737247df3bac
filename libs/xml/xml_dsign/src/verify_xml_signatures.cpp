#include "xml/xml_dsign/verify_xml_signatures.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/dsig_transform_smev.h"
#include "xml/xml_dsign/remove_oasis_extensions.h"
#include "xml/xml_dsign/uris.h"
#include "xml/xml_dsign/xml_security_guard.h"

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
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvalen::plugin::xml {

namespace {

using crypto::exception::CryptoException;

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

/// A SMEV transform element taken out of the DOM while the library loads the signature.
struct Detached
{
    xercesc::DOMNode *parent;
    xercesc::DOMNode *next;
    xercesc::DOMNode *element;
};

/// The Algorithm of every SignedInfo/Reference/Transforms/Transform of the signature, in
/// document order; the SMEV transform elements are collected too. A Transform without its
/// Algorithm is logged and ends the collection.
std::vector<std::wstring> applySignatureTransforms(const XmlElement &signature,
                                                   std::vector<xercesc::DOMElement *> &smev)
{
    std::vector<std::wstring> algorithms;
    try {
        for (const auto &signedInfo : signature.children(L"SignedInfo", L"*")) {
            for (const auto &reference : signedInfo.children(L"Reference", L"*")) {
                for (const auto &transforms : reference.children(L"Transforms", L"*")) {
                    for (const auto &transform : transforms.children(L"Transform", L"*")) {
                        algorithms.push_back(transform.attribute<std::wstring>(L"Algorithm"));
                        if (algorithms.back() == smevUri) {
                            smev.push_back(transform.element());
                        }
                    }
                }
            }
        }
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(info) << "applySignatureTransforms: "
                                << boost::diagnostic_information(error);
    }
    return algorithms;
}

/// The certificate text of the signature: the first BinarySecurityToken below a WS-Security
/// parent, else the first certificate of the first X.509 item of its KeyInfo.
boost::optional<std::wstring> certificateText(const XmlElement &element, DSIGSignature &signature)
{
    xercesc::DOMNode *parent = element.element()->getParentNode();
    const XMLCh *parentNamespace = parent ? parent->getNamespaceURI() : nullptr;
    if (parentNamespace && fromXml(parentNamespace) == wsseNamespace
        && parent->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
        xercesc::DOMNodeList *tokens =
            static_cast<xercesc::DOMElement *>(parent)->getElementsByTagNameNS(
                toXml(wsseNamespace).c_str(), u"BinarySecurityToken");
        if (tokens->getLength() == 0 || tokens->item(0)->getTextContent() == nullptr) {
            return boost::none;
        }
        return fromXml(tokens->item(0)->getTextContent());
    }
    const DSIGKeyInfoList *keys = signature.getKeyInfoList();
    for (size_t i = 0; i < keys->getSize(); ++i) {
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

std::vector<SignatureInfo> verifyAll(XmlDocument &document)
{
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
    std::vector<SignatureInfo> result;

    for (const XmlElement &element : document.elements(dsigNamespace, L"Signature")) {
        std::vector<xercesc::DOMElement *> smevElements;
        const auto transforms = applySignatureTransforms(element, smevElements);

        // The library does not know the SMEV transform: its elements are out of the tree
        // while the signature loads and go back to their places afterwards, so that the
        // SignedInfo that is checked is the one that was signed.
        std::vector<Detached> detached;
        for (xercesc::DOMElement *smev : smevElements) {
            detached.push_back({smev->getParentNode(), smev->getNextSibling(), smev});
        }
        for (auto it = detached.rbegin(); it != detached.rend(); ++it) {
            it->parent->removeChild(it->element);
        }
        DSIGSignature *signature =
            library.newSignatureFromDOM(document.document(), element.element());
        // Id attributes are recognised by their name, as the signing side writes them.
        signature->setIdByAttributeName(true);
        signature->registerIdAttributeNameNS(toXml(wsuNamespace).c_str(), u"Id");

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

        {
            const Restore restore{detached};
            signature->load();
        }

        for (const std::wstring &transform : transforms) {
            if (transform != smevUri) {
                continue;
            }
            DSIGReferenceList *references = signature->getReferenceList();
            DSIGTransformList *list = references && references->getSize() > 0
                                          ? references->item(0)->getTransforms()
                                          : nullptr;
            if (list == nullptr) {
                throw XSECException(XSECException::ExpectedDSIGChildNotFound,
                                    "no transform list for the SMEV transform");
            }
            auto smev = std::make_unique<DSIGTransformSMEV>(&env);
            smev->createBlankTransform(document.document());
            list->addTransform(smev.release());
        }

        const auto text = certificateText(element, *signature);
        if (!text) {
            continue;
        }
        auto key = std::make_unique<PublicKey>(text->c_str());
        const auto signer = key->certificate();
        signature->setSigningKey(key.release());
        const bool valid = signature->verify();
        if (!valid) {
            BOOST_LOG_TRIVIAL(warning)
                << "validation error: " << xmlToUtf8(signature->getErrMsgs());
        }
        result.push_back({signer, valid});
    }
    return result;
}

} // namespace

std::vector<SignatureInfo> verifyXmlSignatures(XmlDocument &document,
                                               const boost::shared_ptr<crypto::IProvider> &provider)
{
    initializeXmlSignature(provider);
    const Terminate terminate;
    try {
        return verifyAll(document);
    } catch (const exception::XmlException &error) {
        BOOST_THROW_EXCEPTION(CryptoException(error.code()));
    }
}

} // namespace orvalen::plugin::xml
