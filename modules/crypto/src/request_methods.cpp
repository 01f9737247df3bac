/*
 * Registers the certificate request method, which parses the method data from JSON, runs the
 * operation and serialises its result.
 */
#include "certificate_request.h"
#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/result_records.h"
#include "method_groups.h"
#include "session/module.h"
#include "shared/json_binding.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::module {

void addRequestMethods(IHandler::MethodRegistry &registry, const Module &module)
{
    // The function stores this pointer by value, so the module must outlive the registry entry.
    // The session is asked for on each call, not captured at registration.
    const Module *owner = &module;

    registry.emplace("certificateRequest",
                     [owner](const boost::shared_ptr<format::Message> &request) {
                         const auto read = boost::make_shared<crypto::format::CertificateRequest>(
                             json::from_json<crypto::format::CertificateRequest>(
                                 std::string_view(request->method.data)));
                         return json::to_json(*certificateRequest(owner->sessionReference(), read));
                     });
}

} // namespace orvalen::plugin::module
