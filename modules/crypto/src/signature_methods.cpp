#include "create_signature.h"
#include "method_groups.h"
#include "session/module.h"
#include "shared/json_binding.h"
#include "signature_request.h"
#include "signing_services.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::module {

void addSignatureMethods(IHandler::MethodRegistry &registry, const Module &module)
{
    const Module *owner = &module;
    for (const bool asV2 : {false, true}) {
        registry.emplace(asV2 ? "signatureV2" : "signature",
                         [owner, asV2](const boost::shared_ptr<format::Message> &request) {
                             return internal::signature(owner->sessionReference(), request, asV2,
                                                        internal::signingServices());
                         });
    }
}

} // namespace orvalen::plugin::module
