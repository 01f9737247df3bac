#include "signing_services.h"

#include "create_signature.h"
#include "shared/json_binding.h"
#include "signature_request.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::module::internal {

ui::VisualizationServices signingServices()
{
    ui::VisualizationServices services;
    services.sign = [](const boost::weak_ptr<Session> &session,
                       const boost::shared_ptr<format::Message> &message, bool asV2) {
        auto request = boost::make_shared<crypto::format::Signature>(
            json::from_json<crypto::format::Signature>(std::string_view(message->method.data)));
        resolveXmlAliases(*request);
        return signatureReply(*createSignature(session, message, request), asV2);
    };
    return services;
}

} // namespace orvalen::plugin::module::internal
