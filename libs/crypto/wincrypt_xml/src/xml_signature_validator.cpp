#include "crypto/wincrypt_xml/xml_signature_validator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/wincrypt/provider.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/verify_xml_signatures.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::wincrypt::xmldsig {

namespace {

using crypto::exception::CryptoException;

constexpr int kNoProvider = 30034;
const wchar_t *const dsigNamespace = L"http://www.w3.org/2000/09/xmldsig#";

/// The provider of the first signature's own certificate; null when it has none or none
/// of its key is installed.
boost::shared_ptr<crypto::IProvider> firstSignerProvider(const xml::XmlDocument &document)
{
    const auto certificates = document.elements(dsigNamespace, L"X509Certificate");
    if (certificates.empty()) {
        return nullptr;
    }
    FileInfo text;
    text.content = wideToUtf8(certificates.front().text());
    text.contentEncoding = "base64";
    try {
        const auto signer = crypto::tools::certificate({}, text, "my");
        return signer ? signer->provider(true) : nullptr;
    } catch (const exception::Exception &) {
        return nullptr;
    }
}

bool sameCertificate(crypto::ICertificate &one, crypto::ICertificate &other)
{
    return one.encoded() == other.encoded();
}

} // namespace

Validator::Validator(std::string providerName)
    : providerName_(std::move(providerName))
{}

bool Validator::operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                           std::istream &input,
                           std::istream *) const
{
    try {
        xml::XmlDocument document(input);
        boost::shared_ptr<crypto::IProvider> provider =
            certificate ? certificate->provider(true) : nullptr;
        if (!provider) {
            provider = firstSignerProvider(document);
        }
        if (!provider && !providerName_.empty()) {
            provider = findProvider(utf8ToWide(providerName_));
        }
        if (!provider) {
            BOOST_THROW_EXCEPTION(CryptoException(kNoProvider));
        }
        const std::size_t found = document.elements(dsigNamespace, L"Signature").size();
        const auto results = xml::verifyXmlSignatures(document, provider);
        // A signature without a usable certificate has no entry: it is not valid.
        if (results.empty() || results.size() < found) {
            return false;
        }
        for (const auto &result : results) {
            if (!result.valid || !result.signer) {
                return false;
            }
            if (certificate && !sameCertificate(*certificate, *result.signer)) {
                return false;
            }
        }
        return true;
    } catch (const exception::XmlException &error) {
        BOOST_THROW_EXCEPTION(CryptoException(error.code()));
    }
}

} // namespace orvalen::plugin::wincrypt::xmldsig
