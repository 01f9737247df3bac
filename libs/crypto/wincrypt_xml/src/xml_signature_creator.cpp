/*
 * Signs XML documents with a certificate's key. The request's type picks a creator; the kinds
 * differ only in the signature context and signed attributes they hand to the shared base, which
 * does the work. There write() runs sign() and translates its errors, sign() checks the
 * certificate and finds the elements, and signDocument() makes the signature and tests its value.
 * The signature remembered between these steps is state of the object, changed even by const
 * methods.
 */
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
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/signing_steps.h"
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
constexpr int kNoDigitalSignatureUsage = 30029;
constexpr int kSignatureFailed = 30036;
constexpr int kCancelled = 20003;
constexpr std::uint16_t kDigitalSignature = 0x80;
constexpr int kErrorCancelled = 1223;
// The cast matches the int that an error code's value() gives: 0x8010006E has its top bit set and
// becomes -2146434962.
constexpr int kSmartCardCancelled = static_cast<int>(0x8010006EU);

} // namespace

namespace xmldsig {

Creator::Creator(xml::SignatureContext context, std::vector<crypto::SignedAttribute> attributes)
    : wincrypt::Creator(0, std::move(attributes))
    , context_(std::move(context))
{}

// Ends the XML security library only when sign() got through its initialisation; an object that
// never signed leaves the library alone.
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
    return collected(certificate, document);
}

// Answers true or throws, never false. A cancelled password or card prompt becomes 20003, other
// system errors pass unchanged, and an XML error becomes 30036 with its own message text.
bool Creator::write(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &document,
                    std::ostream &out) const
{
    try {
        sign(certificate, document, out);
        return true;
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

void Creator::sign(const boost::shared_ptr<crypto::ICertificate> &certificate,
                   std::istream &input,
                   std::ostream &out) const
{
    // Comes before every check that can throw, so a refused call does not keep the signature of an
    // earlier one.
    forgetSignature();
    if (!certificate) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    if (!initialised_) {
        xml::initializeXmlSignature(certificate->provider(true));
        // Set only after success: if the initialisation throws, the next call tries again and the
        // destructor has nothing to end.
        initialised_ = true;
    }
    // The provider the digests of the signature are made with.
    xml::SigningDocument read =
        xml::readForSigning(input, context_, certificate->provider(true), certificate);
    xml::XmlDocument &document = *read.document;
    boost::optional<xml::XmlElement> elementToSign = xml::selectElementToSign(document, context_);

    // A certificate without a key usage is refused like one lacking the bit. Usage 0xC0 & 0x80
    // gives 0x80 and passes; 0x20 & 0x80 gives 0 and throws 30029.
    const auto usage = certificate->keyUsage();
    if (!usage || (*usage & kDigitalSignature) == 0) {
        BOOST_THROW_EXCEPTION(CryptoException(kNoDigitalSignatureUsage));
    }
    if (!tools::isSupported(certificate)) {
        BOOST_THROW_EXCEPTION(CryptoException(kNotSupported));
    }
    // Both elements are known before the key is used: a miss signs nothing.
    boost::optional<xml::XmlElement> signTo =
        xml::requireSigningElements(document, context_, elementToSign);
    if (!signDocument(document, elementToSign, signTo, certificate, read.digest)) {
        // signDocument() has already remembered the signature when it answers false, so it must be
        // dropped here.
        forgetSignature();
        BOOST_THROW_EXCEPTION(CryptoException(kSignatureFailed));
    }
    // Reached only with a finished signature; `out` is first written after this, so any failure
    // above leaves it untouched.
    countSignaturesApart(read.signaturesApart());
    xml::writeSigned(read, out);
}

// Answers whether the new signature has a SignatureValue with text in it; a missing or empty one
// is false, which sign() turns into 30036.
bool Creator::signDocument(xml::XmlDocument &document,
                           boost::optional<xml::XmlElement> &elementToSign,
                           boost::optional<xml::XmlElement> &signTo,
                           const boost::shared_ptr<crypto::ICertificate> &certificate,
                           const xml::CanonicalDigest &digest) const
{
    // The digest goes along only when the context names a canonicalization.
    const xml::XmlElement signature =
        context_.canonicalization.empty()
            ? xml::signXml(document, elementToSign, signTo, certificate, context_)
            : xml::signXml(document, elementToSign, signTo, certificate, context_, digest);
    rememberSignature(signature);
    const auto value = signature.child(L"SignatureValue", xml::dsigNamespace.c_str());
    return value && !value->text().empty();
}

} // namespace xmldsig

xmldsig::gost::Creator::Creator()
    : xmldsig::Creator(xml::gostContext())
{}

xmldsig::detached::Creator::Creator(const crypto::format::Signature::Xml &xml)
    : xmldsig::Creator(xml::smevContext(xml))
{}

// The one kind that also passes the request's signed attributes to the base.
xmldsig::xades::Creator::Creator(const crypto::format::Signature &request)
    : xmldsig::Creator(xml::xadesContext(request), crypto::tools::signedAttributes(request))
{}

xml::SignatureContext makeSignatureContext(const crypto::format::Signature &request)
{
    return xml::requestedContext(request);
}

// Types are compared exactly, so "GOST" is not "gost" and throws 30009. The "gost" kind takes
// nothing from the request.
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
