#include "signing_services.h"

#include "create_signature.h"
#include "crypto/crypto_core/i_certificate.h"
#include "hash_method.h"
#include "shared/json_binding.h"
#include "signature_request.h"
#include "xml/xml_document/element_path.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::module::internal {

ui::VisualizationServices signingServices()
{
    ui::VisualizationServices services;
    services.sign = [](const boost::weak_ptr<Session> &session,
                       const boost::shared_ptr<format::Message> &message,
                       bool asV2) {
        auto request = boost::make_shared<crypto::format::Signature>(
            json::from_json<crypto::format::Signature>(std::string_view(message->method.data)));
        resolveXmlAliases(*request);
        // The files wait for the dialog: they are the answer only when it accepts.
        UncommittedSignatures made = createUncommittedSignature(session, message, request);
        ui::SignedReply reply(signatureReply(*made.response, asV2));
        reply.files = std::move(made.files);
        return reply;
    };
    // No session and no provider: the certificate's own provider, else the known ones.
    services.hash = [](const FileInfo &document,
                       const boost::shared_ptr<crypto::ICertificate> &certificate) {
        const std::string algorithm = certificate ? certificate->hashAlgorithm() : std::string();
        return hash({}, certificate, document, {}, algorithm)->hash;
    };
    services.elementPath = xml::elementPath;
    return services;
}

} // namespace orvalen::plugin::module::internal
