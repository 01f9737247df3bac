#include "crypto/wincrypt_xml/xml_signature_validator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/registry_certificate_store.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/verify_xml_signatures.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::wincrypt::xmldsig {

namespace {

using crypto::exception::CryptoException;

constexpr int kNoProvider = 30034;
constexpr const char *kPersonalStore = "my";
const wchar_t *const dsigNamespace = L"http://www.w3.org/2000/09/xmldsig#";

const wchar_t *const wsseNamespace =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

/// The provider of the first certificate a signature of the document carries (a KeyInfo's,
/// else a WS-Security token's): the key-provider property of the personal store's copy,
/// else the provider the certificate's sign-tool names. Null when there is none. The
/// certificate is read by this back end itself, so the answer does not depend on which
/// back ends the process registered.
boost::shared_ptr<crypto::IProvider> firstSignerProvider(const xml::XmlDocument &document)
{
    auto certificates = document.elements(dsigNamespace, L"X509Certificate");
    if (certificates.empty()) {
        certificates = document.elements(wsseNamespace, L"BinarySecurityToken");
    }
    if (certificates.empty()) {
        return nullptr;
    }
    try {
        const std::wstring text = certificates.front().text();
        const auto signer = xml::PublicKey(text.c_str()).certificate();
        RegistryCertificateStore personal(kPersonalStore, 0);
        if (const auto held = personal.findCertificate(*signer)) {
            if (auto provider = held->provider(true)) {
                return provider;
            }
        }
        return signer->provider(true);
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(info) << "wincrypt: no provider from the signature's certificate: "
                                << error.what();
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
