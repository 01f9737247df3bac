#include "crypto/wincrypt_xml/xml_signature_creator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/wincrypt/tools.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/algorithm_handler.h"
#include "xml/xml_dsign/reparse_canonical.h"
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/uris.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <optional>
#include <sstream>

namespace orvalen::plugin::wincrypt {

namespace {

using crypto::exception::CryptoException;

constexpr int kTypeNotFound = 30009;
constexpr int kNotSupported = 30021;
constexpr int kSignToNotFound = 30027;
constexpr int kElementToSignNotFound = 30028;
constexpr int kNoDigitalSignatureUsage = 30029;
constexpr int kSignatureFailed = 30036;
constexpr int kCancelled = 20003;
constexpr std::uint16_t kDigitalSignature = 0x80;
constexpr int kErrorCancelled = 1223;
constexpr int kSmartCardCancelled = static_cast<int>(0x8010006EU);

const char *const exclusiveC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const envelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const smevTransform = "urn://smev-gov-ru/xmldsig/transform";

/// How many bytes a seekable stream has left; 0 when it cannot tell.
std::size_t remainingLength(std::istream &input)
{
    const std::istream::pos_type start = input.tellg();
    if (start == std::istream::pos_type(-1)) {
        return 0;
    }
    input.seekg(0, std::ios::end);
    const std::istream::pos_type end = input.tellg();
    input.clear();
    input.seekg(start);
    return end == std::istream::pos_type(-1) || end < start ? 0
                                                            : static_cast<std::size_t>(end - start);
}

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

xml::SignatureContext smevContext(const crypto::format::Signature::Xml &xml)
{
    auto context = fixedContext("detached", {exclusiveC14n, smevTransform});
    context.referenceNS = xml.referenceNS;
    context.referenceURI = xml.referenceURI;
    context.elementToSignXPath = xml.elementToSignXPath;
    context.signToElementXPath = xml.signToElementXPath;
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

Creator::Creator(xml::SignatureContext context, std::vector<crypto::SignedAttribute> attributes)
    : wincrypt::Creator(0, std::move(attributes))
    , context_(std::move(context))
{}

Creator::~Creator()
{
    if (initialised_) {
        XSECPlatformUtils::Terminate();
    }
}

std::unique_ptr<std::stringstream>
Creator::operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &document) const
{
    try {
        return sign(certificate, document);
    } catch (const crypto::exception::SystemException &error) {
        const int code = error.code().value();
        if (code == kErrorCancelled || code == kSmartCardCancelled) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(kCancelled));
        }
        throw;
    } catch (const exception::XmlException &error) {
        // The document or an XPath of the request: the signature could not be made.
        const std::string *text = boost::get_error_info<exception::Message_>(error);
        BOOST_THROW_EXCEPTION(CryptoException(kSignatureFailed)
                              << exception::Message_(text ? *text : error.what()));
    }
}

std::unique_ptr<std::stringstream>
Creator::sign(const boost::shared_ptr<crypto::ICertificate> &certificate, std::istream &input) const
{
    if (!certificate) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    if (!initialised_) {
        xml::initializeXmlSignature(certificate->provider(true));
        initialised_ = true;
    }
    const std::size_t length = remainingLength(input);
    std::optional<xml::XmlDocument> parsed;
    parsed.emplace(input);
    const xml::XmlDocument::Encoding encoding = parsed->encoding();
    // The canonical form the document was read again from, kept for the signing.
    std::string canonical;
    if (!context_.canonicalization.empty()) {
        // Room for the canonical form at once (only what is written is ever touched): it is
        // about as long as the document, longer by the namespace declarations it repeats.
        canonical.reserve(length * 2);
        // The first tree goes once the second is built.
        parsed = xml::reparseCanonical(*parsed, canonical);
    }
    xml::XmlDocument &document = *parsed;
    boost::optional<xml::XmlElement> elementToSign = select(document, context_.elementToSignXPath);

    const auto usage = certificate->keyUsage();
    if (!usage || (*usage & kDigitalSignature) == 0) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    if (!tools::isSupported(certificate)) {
        BOOST_THROW_EXCEPTION(CryptoException(kNotSupported));
    }
    if (!context_.elementToSignXPath.empty() && !elementToSign) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(CryptoException(kElementToSignNotFound),
                                                    context_.elementToSignXPath));
    }
    // Both elements are known before the key is used: a miss signs nothing.
    boost::optional<xml::XmlElement> signTo =
        context_.signToElementXPath.empty() ? boost::optional<xml::XmlElement>(document.root())
                                            : select(document, context_.signToElementXPath);
    if (!signTo) {
        BOOST_THROW_EXCEPTION(
            crypto::attachMessage(CryptoException(kSignToNotFound), context_.signToElementXPath));
    }
    if (!signDocument(document, elementToSign, signTo, certificate, canonical)) {
        BOOST_THROW_EXCEPTION(CryptoException(kSignatureFailed));
    }
    // Signed: the canonical bytes are done with, and the result takes their memory.
    std::string().swap(canonical);

    auto result =
        std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    document.write(*result, encoding, false);
    return result;
}

bool Creator::signDocument(xml::XmlDocument &document,
                           boost::optional<xml::XmlElement> &elementToSign,
                           boost::optional<xml::XmlElement> &signTo,
                           const boost::shared_ptr<crypto::ICertificate> &certificate,
                           const std::string &canonical) const
{
    const xml::XmlElement signature =
        context_.canonicalization.empty()
            ? xml::signXml(document, elementToSign, signTo, certificate, context_)
            : xml::signXml(document, elementToSign, signTo, certificate, context_, canonical);
    const auto value = signature.child(L"SignatureValue", xml::dsigNamespace.c_str());
    return value && !value->text().empty();
}

} // namespace xmldsig

xmldsig::gost::Creator::Creator()
    : xmldsig::Creator(fixedContext("gost", {envelopedSignature, exclusiveC14n}))
{}

xmldsig::detached::Creator::Creator(const crypto::format::Signature::Xml &xml)
    : xmldsig::Creator(smevContext(xml))
{}

xmldsig::xades::Creator::Creator(const crypto::format::Signature &request)
    : xmldsig::Creator(xadesContext(request), crypto::tools::signedAttributes(request))
{}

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

std::unique_ptr<wincrypt::Creator> makeXmlCreator(const crypto::format::Signature &request)
{
    const std::string &type = request.xml.type;
    if (type.empty()) {
        return std::make_unique<xmldsig::Creator>(makeSignatureContext(request));
    }
    if (type == "gost") {
        return std::make_unique<xmldsig::gost::Creator>();
    }
    if (type == "detached") {
        return std::make_unique<xmldsig::detached::Creator>(request.xml);
    }
    if (type == "xades") {
        return std::make_unique<xmldsig::xades::Creator>(request);
    }
    BOOST_THROW_EXCEPTION(CryptoException(kTypeNotFound));
}

} // namespace orvalen::plugin::wincrypt
