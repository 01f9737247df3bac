#include "crypto/wincrypt_xml/xml_signature_validator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/provider_less.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/registry_certificate_store.h"
#include "shared/encoding.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/signer_certificate.h"
#include "xml/xml_dsign/verify_xml_signatures.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace orvalen::plugin::wincrypt::xmldsig {

namespace {

using crypto::exception::CryptoException;

constexpr int kNoProvider = 30034;
constexpr const char *kPersonalStore = "my";
const wchar_t *const dsigNamespace = L"http://www.w3.org/2000/09/xmldsig#";

const wchar_t *const wsseNamespace =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const wchar_t *const wsuNamespace =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

/// The BinarySecurityToken of the signature's WS-Security header that its KeyInfo's
/// SecurityTokenReference names by "#" and the token's wsu:Id; the header's first token when
/// the KeyInfo names none.
boost::optional<std::wstring> namedToken(const xml::XmlDocument &document,
                                         const xml::XmlElement &signature,
                                         const xml::XmlElement &header)
{
    boost::optional<std::wstring> wanted;
    for (const auto &keyInfo : signature.children(L"KeyInfo", dsigNamespace)) {
        const auto holder = keyInfo.child(L"SecurityTokenReference", wsseNamespace);
        const auto reference = holder ? holder->child(L"Reference", wsseNamespace) : boost::none;
        if (reference) {
            const std::wstring uri = reference->findAttribute(L"URI").value_or(std::wstring());
            wanted = !uri.empty() && uri[0] == L'#' ? uri.substr(1) : std::wstring();
            break;
        }
    }
    for (const auto &token : document.elements(wsseNamespace, L"BinarySecurityToken")) {
        if (header.contains(token)
            && (!wanted || token.findAttribute(L"Id", wsuNamespace) == wanted)) {
            return token.text();
        }
    }
    return boost::none;
}

/// The certificate text a signature names, as verification reads it (after the WS-Security
/// rewrite): in a WS-Security header the token its reference names, elsewhere the signer
/// among the certificates of its KeyInfo's X.509 data, the request's certificate (`named`,
/// DER) when it is one of them. None when it names none.
boost::optional<std::wstring> namedCertificate(const xml::XmlDocument &document,
                                               const xml::XmlElement &signature,
                                               const std::string &named)
{
    const auto parent = signature.parent();
    if (parent && parent->namespaceURI() == wsseNamespace) {
        return namedToken(document, signature, *parent);
    }
    return xml::signerCertificate(signature, named);
}

/// The first installed provider, in the order the host lists them, whose algorithms hold the
/// key's algorithm: checking a signature needs no private key, so any of them will do.
boost::shared_ptr<crypto::IProvider> providerOfAlgorithm(crypto::ICertificate &signer)
{
    const auto key = signer.publicKey();
    const std::string algorithm = key ? key->algorithm() : std::string();
    if (algorithm.empty()) {
        return nullptr;
    }
    for (const auto &provider : installedProviders()) {
        if (provider->algorithms().count(algorithm) != 0) {
            BOOST_LOG_TRIVIAL(info) << "wincrypt: xml signature of a key " << algorithm
                                    << " checked with " << wideToUtf8(provider->name());
            return provider;
        }
    }
    return nullptr;
}

bool sameCertificate(crypto::ICertificate &one, crypto::ICertificate &other)
{
    return one.encoded() == other.encoded();
}

/// Chooses the provider of each signer: the named certificate's when it is the signer, else
/// the key-provider property of the personal store's copy, else the provider the certificate
/// itself leads to (its key-provider property or sign tool), else the provider the request
/// names, else one that handles the key's algorithm. One choice per certificate text.
class ProviderChoice
{
public:
    ProviderChoice(const boost::shared_ptr<crypto::ICertificate> &named, std::string providerName)
        : named_(named)
        , providerName_(std::move(providerName))
    {}

    /// Null when the text is no certificate; CryptoException 30034 when no provider takes it.
    boost::shared_ptr<crypto::IProvider> operator()(const std::wstring &text)
    {
        const auto found = chosen_.find(text);
        if (found != chosen_.end()) {
            return found->second;
        }
        boost::shared_ptr<crypto::ICertificate> signer;
        try {
            signer = xml::PublicKey(text.c_str()).certificate();
        } catch (const std::exception &error) {
            BOOST_LOG_TRIVIAL(info)
                << "wincrypt: the signature's certificate is unreadable: " << error.what();
        }
        auto provider = signer ? choose(*signer) : nullptr;
        if (signer && !provider) {
            BOOST_THROW_EXCEPTION(CryptoException(kNoProvider));
        }
        chosen_.emplace(text, provider);
        return provider;
    }

private:
    boost::shared_ptr<crypto::IProvider> choose(crypto::ICertificate &signer) const
    {
        try {
            if (named_ && sameCertificate(*named_, signer)) {
                if (auto provider = named_->provider(true)) {
                    return provider;
                }
            }
            RegistryCertificateStore personal(kPersonalStore, 0);
            if (const auto held = personal.findCertificate(signer)) {
                if (auto provider = held->provider(true)) {
                    return provider;
                }
            }
            if (auto provider = signer.provider(true)) {
                return provider;
            }
        } catch (const std::exception &error) {
            BOOST_LOG_TRIVIAL(info)
                << "wincrypt: no provider from the signature's certificate: " << error.what();
        }
        if (!providerName_.empty()) {
            if (auto provider = findProvider(utf8ToWide(providerName_))) {
                return provider;
            }
        }
        return providerOfAlgorithm(signer);
    }

    boost::shared_ptr<crypto::ICertificate> named_;
    std::string providerName_;
    std::map<std::wstring, boost::shared_ptr<crypto::IProvider>> chosen_;
};

/// The signatures that one provider checks, by their index in document order.
struct ProviderGroup
{
    boost::shared_ptr<crypto::IProvider> provider;
    std::vector<std::size_t> signatures;
};

/// Whether the entries of the group's signatures are valid and carry their signer.
bool groupHolds(const std::vector<xml::SignatureInfo> &results, const ProviderGroup &group)
{
    for (const std::size_t index : group.signatures) {
        if (index >= results.size() || !results[index].valid || !results[index].signer) {
            return false;
        }
    }
    return true;
}

/// The first of the group's signatures that the certificate made, if any.
boost::optional<std::size_t> signedBy(const std::vector<xml::SignatureInfo> &results,
                                      const ProviderGroup &group,
                                      crypto::ICertificate &certificate)
{
    for (const std::size_t index : group.signatures) {
        if (sameCertificate(certificate, *results[index].signer)) {
            return index;
        }
    }
    return boost::none;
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
        const std::istream::pos_type start = input.tellg();
        xml::XmlDocument document(input);
        const auto signatures = document.elements(dsigNamespace, L"Signature");
        const std::size_t count = signatures.size();
        if (count == 0) {
            // Nothing to check; without a provider to check with, that is the answer.
            if (!(certificate ? certificate->provider(true) : nullptr)
                && !(providerName_.empty() ? nullptr : findProvider(utf8ToWide(providerName_)))) {
                BOOST_THROW_EXCEPTION(CryptoException(kNoProvider));
            }
            return false;
        }
        ProviderChoice choice(certificate, providerName_);
        const std::string named = certificate ? certificate->encoded() : std::string();
        std::vector<ProviderGroup> groups;
        for (std::size_t i = 0; i < count; ++i) {
            const auto text = namedCertificate(document, signatures[i], named);
            const auto provider = text ? choice(*text) : nullptr;
            if (!provider) {
                // A signature without a usable certificate is not valid.
                BOOST_LOG_TRIVIAL(warning)
                    << "validation error: the signature carries no certificate";
                return false;
            }
            const crypto::ProviderLess less;
            auto group = std::find_if(groups.begin(), groups.end(), [&](const ProviderGroup &g) {
                return !less(g.provider, provider) && !less(provider, g.provider);
            });
            if (group == groups.end()) {
                group = groups.insert(groups.end(), ProviderGroup{provider, {}});
            }
            group->signatures.push_back(i);
        }
        // The XML security library checks a document through one provider's handlers, and the
        // check may rewrite the document: signers of other providers get a fresh copy each.
        // Every signature must hold; a named certificate must have made one of them.
        boost::optional<std::size_t> namedSignature;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (g != 0) {
                if (start == std::istream::pos_type(-1)) {
                    return false;
                }
                input.clear();
                input.seekg(start);
                document = xml::XmlDocument(input);
            }
            const auto results =
                xml::verifyXmlSignatures(document, groups[g].provider, certificate);
            if (results.size() != count || !groupHolds(results, groups[g])) {
                return false;
            }
            if (certificate && !namedSignature) {
                namedSignature = signedBy(results, groups[g], *certificate);
            }
        }
        if (!certificate) {
            return true;
        }
        if (!namedSignature) {
            BOOST_LOG_TRIVIAL(warning)
                << "wincrypt: the named certificate made none of the " << count << " signatures";
            return false;
        }
        BOOST_LOG_TRIVIAL(info) << "wincrypt: the named certificate made signature "
                                << *namedSignature + 1 << " of " << count;
        return true;
    } catch (const exception::XmlException &error) {
        BOOST_THROW_EXCEPTION(CryptoException(error.code()));
    }
}

} // namespace orvalen::plugin::wincrypt::xmldsig
