/*
 * Registers the request handlers that add and delete certificates. Each handler parses the
 * request's JSON, obtains a certificate object and hands it to the matching change function
 * together with the module's session reference.
 */
#include "certificate_changes.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/request_records.h"
#include "crypto/crypto_core/tools.h"
#include "method_groups.h"
#include "session/module.h"
#include "shared/encoding.h"
#include "shared/json_binding.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

void addCertificateMethods(IHandler::MethodRegistry &registry, const Module &module)
{
    // The handlers keep this bare pointer after the function returns, so the module must outlive
    // every call made through the registry.
    const Module *owner = &module;

    registry.emplace("addCertificate", [owner](const boost::shared_ptr<format::Message> &request) {
        const auto read =
            json::from_json<crypto::format::AddCertificate>(std::string_view(request->method.data));
        // The certificate as given, not a store's copy: installation decides about those.
        const std::string bytes = FileInfo::readAll(read.certificate);
        const auto certificate = crypto::CryptoFactory::instance()->create(
            crypto::CryptoFactory::Params<crypto::ICertificate>(boost::none, bytes));
        // A null result from the factory ends the request with code 30014, before any installation
        // starts.
        if (!certificate) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30014));
        }
        return addCertificate(
            owner->sessionReference(), certificate, read.store, read.container, read.friendlyName);
    });

    registry.emplace(
        "deleteCertificate", [owner](const boost::shared_ptr<format::Message> &request) {
            const auto read = json::from_json<crypto::format::DeleteCertificate>(
                std::string_view(request->method.data));
            // The converted name serves both the lookup and the deletion, so both work on the same
            // store.
            const std::string store = utf8ToCp1251(read.store);
            const auto certificate =
                crypto::tools::certificate(owner->sessionReference(), read.certificate, store);
            return deleteCertificate(owner->sessionReference(), certificate, store);
        });
}

} // namespace orvalen::plugin::module
