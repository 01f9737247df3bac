#include "crypto/cryptoki_xml/xml_signature_creator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/cryptoki/certificate.h"
#include "crypto/cryptoki/provider.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/canonicalize_xml.h"
#include "xml/xml_dsign/sign_xml.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <optional>
#include <sstream>

namespace orvalen::plugin::cryptoki {

namespace {

using crypto::exception::CryptoException;

constexpr int kTypeNotFound = 30009;
constexpr int kSignToNotFound = 30027;
constexpr int kElementToSignNotFound = 30028;
constexpr int kNoDigitalSignatureUsage = 30029;
constexpr std::uint16_t kDigitalSignature = 0x80;

const char *const exclusiveC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const envelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const smevTransform = "urn://smev-gov-ru/xmldsig/transform";

/// The element an XPath of the request selects; none for an empty XPath or no match.
boost::optional<xml::XmlElement> select(const xml::XmlDocument &document, const std::string &xpath)
{
    if (xpath.empty()) {
        return boost::none;
    }
    return document.selectElement(utf8ToWide(xpath));
}

xml::SignatureContext fixedContext(const char *type, std::set<std::string> transforms)
{
    xml::SignatureContext context;
    context.type = type;
    context.canonicalization = exclusiveC14n;
    context.transforms = std::move(transforms);
    context.addKeyInfo = true;
    return context;
}

xml::SignatureContext smevContext(const crypto::format::Signature &request)
{
    const xml::SignatureContext given = makeSignatureContext(request);
    auto context = fixedContext("detached", {exclusiveC14n, smevTransform});
    context.referenceNS = given.referenceNS;
    context.referenceURI = given.referenceURI;
    context.elementToSignXPath = given.elementToSignXPath;
    context.signToElementXPath = given.signToElementXPath;
    return context;
}

xml::SignatureContext xadesContext(const crypto::format::Signature &request)
{
    auto context = fixedContext("detached", {envelopedSignature, exclusiveC14n});
    context.xades = true;
    context.xadesT = request.timestamp.required();
    return context;
}

} // namespace

namespace xmldsig {

Creator::Creator(boost::shared_ptr<Device> device,
                 xml::SignatureContext context,
                 std::vector<crypto::SignedAttribute> attributes)
    : cryptoki::Creator(std::move(device), 0, std::move(attributes))
    , context_(std::move(context))
{}

Creator::~Creator()
{
    if (initialized_) {
        XSECPlatformUtils::Terminate();
    }
}

std::unique_ptr<std::stringstream>
Creator::operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &input) const
{
    if (!certificate) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    auto result =
        std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    if (!initialized_) {
        // The token of this creator signs, whatever back end the certificate object is of.
        xml::initializeXmlSignature(boost::make_shared<Provider>(device));
        initialized_ = true;
    }
    std::optional<xml::XmlDocument> parsed;
    parsed.emplace(input);
    if (!context_.canonicalization.empty()) {
        std::stringstream canonical;
        xml::canonicalizeXml(*parsed, canonical, false, true);
        // The first tree goes before the second is built: a large document is held once.
        parsed.reset();
        parsed.emplace(canonical);
    }
    xml::XmlDocument &document = *parsed;
    boost::optional<xml::XmlElement> elementToSign = select(document, context_.elementToSignXPath);

    const auto usage = certificate->keyUsage();
    if (!usage || (*usage & kDigitalSignature) == 0) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    if (!context_.elementToSignXPath.empty() && !elementToSign) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(CryptoException(kElementToSignNotFound),
                                                    context_.elementToSignXPath));
    }
    // Both elements are known before the token is asked for a PIN: a miss signs nothing.
    boost::optional<xml::XmlElement> signTo =
        context_.signToElementXPath.empty() ? boost::optional<xml::XmlElement>(document.root())
                                            : select(document, context_.signToElementXPath);
    if (!signTo) {
        BOOST_THROW_EXCEPTION(
            crypto::attachMessage(CryptoException(kSignToNotFound), context_.signToElementXPath));
    }
    // The XML layer reaches the key and the XAdES digests through the certificate's
    // provider: the token's own copy answers with this creator's device.
    const boost::shared_ptr<crypto::ICertificate> signer =
        boost::make_shared<Certificate>(device, certificate->encoded());
    xml::signXml(document, elementToSign, signTo, signer, context_);
    *result << document.content<std::string>(xml::XmlDocument::Utf8, false);
    return result;
}

gost::Creator::Creator(boost::shared_ptr<Device> device,
                       std::vector<crypto::SignedAttribute> attributes)
    : xmldsig::Creator(std::move(device),
                       fixedContext("gost", {envelopedSignature, exclusiveC14n}),
                       std::move(attributes))
{}

detached::Creator::Creator(boost::shared_ptr<Device> device,
                           const crypto::format::Signature &request)
    : xmldsig::Creator(
        std::move(device), smevContext(request), crypto::tools::signedAttributes(request))
{}

xades::Creator::Creator(boost::shared_ptr<Device> device, const crypto::format::Signature &request)
    : xmldsig::Creator(
        std::move(device), xadesContext(request), crypto::tools::signedAttributes(request))
{}

} // namespace xmldsig

xml::SignatureContext makeSignatureContext(const crypto::format::Signature &request)
{
    xml::SignatureContext context;
    context.type = request.xml.type;
    context.canonicalization = request.xml.canonicalization;
    context.referenceNS = request.xml.referenceNS;
    context.referenceURI = request.xml.referenceURI;
    context.elementToSignXPath = request.xml.elementToSignXPath;
    context.signToElementXPath = request.xml.signToElementXPath;
    context.transforms = request.xml.transforms;
    context.addKeyInfo = toBool(request.xml.addKeyInfo);
    context.xades = request.timestamp.required();
    context.xadesT = false;
    return context;
}

std::unique_ptr<cryptoki::Creator> makeXmlCreator(const boost::shared_ptr<Device> &device,
                                                  const crypto::format::Signature &request)
{
    const std::string &type = request.xml.type;
    if (type.empty()) {
        return std::make_unique<xmldsig::Creator>(
            device, makeSignatureContext(request), crypto::tools::signedAttributes(request));
    }
    if (type == "gost") {
        return std::make_unique<xmldsig::gost::Creator>(device,
                                                        crypto::tools::signedAttributes(request));
    }
    if (type == "detached") {
        return std::make_unique<xmldsig::detached::Creator>(device, request);
    }
    if (type == "xades") {
        return std::make_unique<xmldsig::xades::Creator>(device, request);
    }
    BOOST_THROW_EXCEPTION(CryptoException(kTypeNotFound));
}

} // namespace orvalen::plugin::cryptoki
