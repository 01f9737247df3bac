/*
 * Registers the four methods that list providers, tokens, certificates and the fields of one
 * certificate. Each handler reads its JSON request into a record, queries with the session the
 * module has at that moment, and answers JSON. Providers and certificates are first turned into
 * descriptions, while the results for tokens and fields are written directly.
 */
#include "crypto/crypto_core/certificate_description.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/provider_description.h"
#include "crypto/crypto_core/request_records.h"
#include "crypto/cryptoki/token_info.h"
#include "listings.h"
#include "method_groups.h"
#include "session/module.h"
#include "shared/encoding.h"
#include "shared/json_binding.h"
#include "try_certificate.h"

#include <boost/throw_exception.hpp>

#include <set>

namespace orvalen::plugin::module {

namespace {

template <class Record>
Record readRequest(const boost::shared_ptr<format::Message> &request)
{
    // The view does not copy the data; the request stays alive through the caller's shared pointer
    // while it is read.
    return json::from_json<Record>(std::string_view(request->method.data));
}

} // namespace

void addListingMethods(IHandler::MethodRegistry &registry, const Module &module)
{
    // The handlers run after this function has returned and hold only this pointer, so the module
    // must outlive the registry.
    const Module *owner = &module;

    registry.emplace("providers", [owner](const boost::shared_ptr<format::Message> &request) {
        crypto::format::Providers read;
        // This method may be called without data: the record then keeps its defaults. The other
        // three handlers pass their data to the JSON reader even when it is empty.
        if (!request->method.data.empty()) {
            read = readRequest<crypto::format::Providers>(request);
        }
        crypto::ProviderDescriptions descriptions;
        for (const auto &provider : providers(owner->sessionReference(), read.fields)) {
            descriptions.insert(crypto::describeProvider(*provider));
        }
        return json::to_json(descriptions);
    });

    registry.emplace("tokens", [owner](const boost::shared_ptr<format::Message> &request) {
        const auto read = readRequest<crypto::format::Tokens>(request);
        // Token names are UTF-8 as the token holds them: the request's text as it came.
        return json::to_json(tokens(owner->sessionReference(), read.fields, read.store));
    });

    registry.emplace("certificates", [owner](const boost::shared_ptr<format::Message> &request) {
        const auto read = readRequest<crypto::format::Certificates>(request);
        crypto::CertificateDescriptions descriptions;
        // The store name is converted to CP1251 for this look-up, unlike in "tokens". The request
        // itself goes along as an argument too.
        for (const auto &certificate : certificates(owner->sessionReference(), request,
                                                    read.fields, utf8ToCp1251(read.store))) {
            descriptions.insert(crypto::describeCertificate(*certificate));
        }
        return json::to_json(descriptions);
    });

    registry.emplace("certificateFields",
                     [owner](const boost::shared_ptr<format::Message> &request) {
                         const auto read = readRequest<crypto::format::CertificateFields>(request);
                         const std::string store = utf8ToCp1251(read.store);
                         // Either a path or inline content is enough; only when both are empty is
                         // the request refused, before tryCertificate() is called.
                         if (read.certificate.path.empty() && read.certificate.content.empty()) {
                             BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30014));
                         }
                         const auto certificate = internal::tryCertificate(read.certificate);
                         return json::to_json(certificateFields(owner->sessionReference(),
                                                                certificate, store, read.fields));
                     });
}

} // namespace orvalen::plugin::module
