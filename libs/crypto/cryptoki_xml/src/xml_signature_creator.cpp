/*
 * Signs XML documents with a key held on a token. A factory function picks the creator by the
 * request's sub-type, and the sub-types differ just in the signature context they give their
 * common base. The base reads the document, finds the elements, checks the certificate's usage,
 * signs, writes the result and then records it. Whatever can refuse the request comes before the
 * signing call, which is the step that needs the PIN.
 */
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
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/signing_steps.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <optional>
#include <sstream>

namespace orvalen::plugin::cryptoki {

namespace {

using crypto::exception::CryptoException;

constexpr int kTypeNotFound = 30009;
constexpr int kNoDigitalSignatureUsage = 30029;
constexpr std::uint16_t kDigitalSignature = 0x80;

} // namespace

namespace xmldsig {

Creator::Creator(boost::shared_ptr<Device> device,
                 xml::SignatureContext context,
                 std::vector<crypto::SignedAttribute> attributes)
    : cryptoki::Creator(std::move(device), 0, std::move(attributes))
    , context_(std::move(context))
{}

// Gives back the library start made by the first write. A creator that never got that far started
// nothing and must end nothing.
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
    return collected(certificate, input);
}

bool Creator::write(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &input,
                    std::ostream &out) const
{
    // Cleared before anything can throw, so that a failed call does not leave the signature of an
    // earlier one behind.
    forgetSignature();
    if (!certificate) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    // The token of this creator signs, whatever back end the certificate object is of.
    const auto provider = boost::make_shared<Provider>(device);
    if (!initialized_) {
        xml::initializeXmlSignature(provider);
        // Set after the start has succeeded: if that throws, the destructor has nothing to end and
        // the next call tries again.
        initialized_ = true;
    }
    // The document is read before the usage check, so a malformed one is reported first. The
    // output is UTF-8 whatever encoding the input declares.
    xml::SigningDocument read =
        xml::readForSigning(input, context_, provider, certificate, xml::XmlDocument::Utf8);
    xml::XmlDocument &document = *read.document;
    boost::optional<xml::XmlElement> elementToSign = xml::selectElementToSign(document, context_);

    const auto usage = certificate->keyUsage();
    // An unknown usage is refused like one without the bit. For keyEncipherment alone, 0x20 & 0x80
    // is 0, which gives 30029.
    if (!usage || (*usage & kDigitalSignature) == 0) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    // Both elements are known before the token is asked for a PIN: a miss signs nothing.
    boost::optional<xml::XmlElement> signTo =
        xml::requireSigningElements(document, context_, elementToSign);
    // The XML layer reaches the key and the XAdES digests through the certificate's
    // provider: the token's own copy answers with this creator's device.
    const boost::shared_ptr<crypto::ICertificate> signer =
        boost::make_shared<Certificate>(device, certificate->encoded());
    const xml::XmlElement signature =
        context_.canonicalization.empty()
            ? xml::signXml(document, elementToSign, signTo, signer, context_)
            : xml::signXml(document, elementToSign, signTo, signer, context_, read.digest);
    xml::writeSigned(read, out);
    // Recorded after the output is written, so an error while writing leaves no signature
    // remembered.
    rememberSignature(signature);
    countSignaturesApart(read.signaturesApart());
    return true;
}

// The context is fixed: the transforms and XPaths of a request have no effect here, and its signed
// attributes are all that is taken over.
gost::Creator::Creator(boost::shared_ptr<Device> device,
                       std::vector<crypto::SignedAttribute> attributes)
    : xmldsig::Creator(std::move(device), xml::gostContext(), std::move(attributes))
{}

detached::Creator::Creator(boost::shared_ptr<Device> device,
                           const crypto::format::Signature &request)
    : xmldsig::Creator(
        std::move(device), xml::smevContext(request.xml), crypto::tools::signedAttributes(request))
{}

xades::Creator::Creator(boost::shared_ptr<Device> device, const crypto::format::Signature &request)
    : xmldsig::Creator(
        std::move(device), xml::xadesContext(request), crypto::tools::signedAttributes(request))
{}

} // namespace xmldsig

xml::SignatureContext makeSignatureContext(const crypto::format::Signature &request)
{
    return xml::requestedContext(request);
}

// The sub-type is compared exactly, so "XAdES" raises 30009 while "xades" is served. An empty one
// is valid and takes its context from the request.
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
