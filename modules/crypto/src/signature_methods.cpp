/*
 * Registers the methods that create and verify signatures. Both reach the session through the
 * captured module pointer at call time, so the module must outlive the registry entries.
 */
#include "create_signature.h"
#include "method_groups.h"
#include "session/module.h"
#include "shared/json_binding.h"
#include "signature_request.h"
#include "signing_services.h"
#include "shared/text_tools.h"
#include "verify_signature.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::module {

void addSignatureMethods(IHandler::MethodRegistry &registry, const Module &module)
{
    const Module *owner = &module;
    // Two names share one function: the flag is captured by value, so each entry keeps its own
    // reply form after the loop ends.
    for (const bool asV2 : {false, true}) {
        registry.emplace(asV2 ? "signatureV2" : "signature",
                         [owner, asV2](const boost::shared_ptr<format::Message> &request) {
                             return internal::signature(owner->sessionReference(), request, asV2,
                                                        internal::signingServices());
                         });
    }
    // Parses the method data here, unlike the signing entries, which pass the whole message on.
    // The boolean answer is sent as text.
    registry.emplace("verifySignature", [owner](const boost::shared_ptr<format::Message> &request) {
        auto read = boost::make_shared<crypto::format::VerifySignature>(
            json::from_json<crypto::format::VerifySignature>(
                std::string_view(request->method.data)));
        return boolToString(verifySignature(owner->sessionReference(), read));
    });
}

} // namespace orvalen::plugin::module
