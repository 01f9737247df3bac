/*
 * Turns a certificate request into a key container and a base64 request text, and reports where
 * the key lives. The parameters are built first and their aliases resolved, then a creator chosen
 * for them does the work. Its result is checked before anything is recorded or answered. Recording
 * is best effort, while a failed creation or an incomplete result ends the request with an error.
 */
#include "certificate_request.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/device.h"
#include "crypto/ssl/ssl_exception.h"
#include "csr_store.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/last_error.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

namespace {

constexpr int kBadRequestParameters = 30041;
constexpr int kNoCreator = 30033;
constexpr int kDamagedOutput = 20012;

/// Fails for a damaged creator result; a CSP container that was made for it goes again.
void checkResult(const crypto::CsrCreatorParams &params, const crypto::ICsrCreator::Result &result)
{
    // The first empty field in this order names the failure. With a request and a container but no
    // public key, the text is "csr publicKey", and the container is still known and can be deleted
    // below.
    const char *missing = result.request.empty()     ? "csr request"
                          : result.container.empty() ? "csr container"
                          : result.publicKey.empty() ? "csr publicKey"
                                                     : nullptr;
    if (missing == nullptr) {
        return;
    }
    // Only containers of providers without a device are deleted here; for a device, just the error
    // is raised.
    if (!params.provider->device() && !result.container.empty()) {
        const auto backEnd = crypto::BackEnds::cryptoApi();
        if (backEnd->deleteContainer) {
            backEnd->deleteContainer(*params.provider, result.container);
        }
    }
    setLastErrorString(missing);
    BOOST_THROW_EXCEPTION(exception::ApplicationException(kDamagedOutput)
                          << exception::Responce_(missing));
}

// Stores the key's location beside the request text. A standard exception is logged and swallowed,
// because the key and request already exist and the caller must still get them.
void recordRequest(const crypto::CsrCreatorParams &params,
                   const crypto::ICsrCreator::Result &result,
                   const std::string &request)
{
    try {
        csr::Row row;
        row.publicKey = csr::publicKeyText(result.publicKey);
        const auto device = params.provider->device();
        // A device is recorded by its id with type 0, any other provider by its own type and its
        // name in UTF-8.
        row.providerType = device ? 0 : params.provider->type();
        row.providerName = device ? device->id : wideToUtf8(params.provider->name());
        row.container = result.container;
        row.request = request;
        row.exportable = result.exportable;
        csr::record(row);
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: saving data to bd failed, reason: "
                                   << error.what();
    }
}

boost::shared_ptr<crypto::format::CertificateResponse>
makeRequest(const boost::weak_ptr<Session> &session,
            const boost::shared_ptr<crypto::format::CertificateRequest> &request)
{
    const auto params = boost::make_shared<crypto::CsrCreatorParams>(session, request);
    // Aliases are replaced in place, so this has to happen before the factory and the creator read
    // the parameters.
    crypto::tools::resolveAliases(params->publicKeyAlgorithmParamSet);
    crypto::tools::resolveAliases(params->extendedKeyUsageOids);
    crypto::tools::resolveAliases(params->attributeOids);
    crypto::tools::resolveAliases(params->certificatePolicies);
    crypto::tools::resolveAliases(params->subjectAlternativeNames);

    const auto creator = crypto::CryptoFactory::instance()->create(*params);
    if (!creator) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoCreator));
    }
    const auto result = (*creator)(params);
    if (!result) {
        setLastErrorString("csr request");
        BOOST_THROW_EXCEPTION(exception::ApplicationException(kDamagedOutput)
                              << exception::Responce_("csr request"));
    }
    checkResult(*params, *result);

    std::string text = result->request;
    // Pairs go first: removing "\n" alone first would leave each "\r" behind. "AB\r\nCD\n" becomes
    // "ABCD".
    boost::algorithm::erase_all(text, "\r\n");
    boost::algorithm::erase_all(text, "\n");
    // Runs after the check, so the row has a container and a public key, and it holds the same
    // single-line text as the answer.
    recordRequest(*params, *result, text);

    auto response = boost::make_shared<crypto::format::CertificateResponse>();
    response->container.path = result->container;
    response->request.content = text;
    response->request.contentEncoding = "base64";
    response->exportable = result->exportable ? "true" : "false";
    return response;
}

} // namespace

boost::shared_ptr<crypto::format::CertificateResponse>
certificateRequest(const boost::weak_ptr<Session> &session,
                   const boost::shared_ptr<crypto::format::CertificateRequest> &request)
{
    try {
        return makeRequest(session, request);
    } catch (const ssl::exception::SslException &error) {
        BOOST_LOG_TRIVIAL(error) << "crypto: certificate request failed: " << error.what();
    } catch (const crypto::exception::SystemException &error) {
        BOOST_LOG_TRIVIAL(error) << "crypto: certificate request failed: " << error.what();
    }
    // Reached only after one of the handlers above has logged its error, since success returns
    // from inside the try block. Both kinds of failure thus reach the caller as 30041, with the
    // details only in the log.
    BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kBadRequestParameters));
}

} // namespace orvalen::plugin::module
