/*
 * Builds three callables, for creating, time stamping and validating XML signatures, and moves
 * them as one bundle into the signature factory. Nothing is constructed here: each callable makes
 * a fresh object from the request it is given.
 */
#include "crypto/wincrypt_xml/register_xml_signatures.h"

#include "crypto/wincrypt/signature_factory.h"
#include "crypto/wincrypt_xml/xml_signature_creator.h"
#include "crypto/wincrypt_xml/xml_signature_validator.h"
#include "xml/xml_dsign/xades_t.h"

namespace orvalen::plugin::wincrypt {

void registerXmlSignatures()
{
    XmlSignatureMakers makers;
    makers.creator = [](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Creator> { return makeXmlCreator(request); };
    makers.transformer = [](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Transformer> {
        // An empty address becomes an optional without a value, so the transformer can tell "none
        // given" from a text.
        boost::optional<std::string> url;
        if (!request.timestamp.tsaUrl.empty()) {
            url = request.timestamp.tsaUrl;
        }
        return std::make_unique<ssl::cadest::xmldsig::Transformer>(url);
    };
    makers.validator = [](const crypto::format::VerifySignature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Validator> {
        return std::make_unique<xmldsig::Validator>(request.provider);
    };
    setXmlSignatureMakers(std::move(makers));
}

} // namespace orvalen::plugin::wincrypt
