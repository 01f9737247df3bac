/*
 * Two lambdas without captures build a new creator or time stamp transformer for each request, so
 * nothing is shared between signatures and the factory may keep the lambdas for as long as it
 * likes.
 */
#include "crypto/cryptoki_xml/register_xml_signatures.h"

#include "crypto/cryptoki/signature_factory.h"
#include "crypto/cryptoki_xml/xml_signature_creator.h"
#include "xml/xml_dsign/xades_t.h"

namespace orvalen::plugin::cryptoki {

void registerXmlSignatures()
{
    XmlSignatureMakers makers;
    makers.creator = [](const boost::shared_ptr<Device> &device,
                        const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Creator> {
        return makeXmlCreator(device, request);
    };
    makers.transformer = [](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Transformer> {
        // An empty service address is passed on as no address, which makes the transformer fall
        // back to its default one.
        boost::optional<std::string> url;
        if (!request.timestamp.tsaUrl.empty()) {
            url = request.timestamp.tsaUrl;
        }
        return std::make_unique<ssl::cadest::xmldsig::Transformer>(url);
    };
    setXmlSignatureMakers(std::move(makers));
}

} // namespace orvalen::plugin::cryptoki
