/*
 * Registers the "hash" method, which reads the request's JSON, finds the certificate and passes
 * both to hash(), whose response goes back as JSON. The handler keeps a bare pointer to the
 * module, so the module must outlive the registry.
 */
#include "crypto/crypto_core/request_records.h"
#include "crypto/crypto_core/result_records.h"
#include "crypto/crypto_core/tools.h"
#include "hash_method.h"
#include "method_groups.h"
#include "session/module.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/json_binding.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

void addHashMethods(IHandler::MethodRegistry &registry, const Module &module)
{
    const Module *owner = &module;

    registry.emplace("hash", [owner](const boost::shared_ptr<format::Message> &request) {
        auto read = json::from_json<crypto::format::Hash>(std::string_view(request->method.data));
        // Refused before any certificate is looked up.
        if (read.file.path.empty() && read.file.content.empty()) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20006));
        }
        // Done before hash(), which compares algorithm names exactly.
        crypto::tools::resolveAliases(read.algorithm);
        const auto session = owner->sessionReference();
        // The certificate look-up gets the provider name in CP1251, while hash() below gets the
        // request's own text.
        const auto certificate =
            crypto::tools::certificate(session, read.certificate, utf8ToCp1251(read.provider));
        return json::to_json(*hash(session, certificate, read.file, read.provider, read.algorithm));
    });
}

} // namespace orvalen::plugin::module
