/*
 * Builds the filtered listings of certificates, providers and tokens, and the field texts of a
 * single certificate. Each listing reads its candidates, turns a candidate into JSON-derived field
 * texts only when there are patterns to match, and collects those that pass in a set. Certificates
 * first go through yes/no filters chosen by the request's options. Null certificates and providers
 * are skipped, and the container sets read for one certificate listing are kept only until it
 * returns.
 */
#include "listings.h"

#include "crypto/crypto_core/certificate_description.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/module_constants.h"
#include "crypto/crypto_core/provider_description.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/cryptoki/device_walk.h"
#include "crypto/cryptoki/token_info.h"
#include "crypto/ssl/certificate.h"
#include "field_texts.h"
#include "shared/exception.h"
#include "shared/json_binding.h"
#include "shared/text_tools.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace orvalen::plugin::module {

namespace {

using CertificatePtr = boost::shared_ptr<crypto::ICertificate>;

/// The containers of each provider met during one listing. Keyed by what names the CSP
/// (type, name, device), not by the object: every certificate makes its own provider.
class ProviderContainers final
{
public:
    // False when the certificate has no provider or no container name. Otherwise the container
    // sets are looked up by provider key and the certificate's container must be in the set found
    // there, so a container name alone does not pass: the provider has to list it.
    bool holds(const CertificatePtr &certificate)
    {
        const auto provider = certificate->provider(true);
        if (!provider) {
            return false;
        }
        const auto container = certificate->container();
        if (!container) {
            return false;
        }
        const auto device = provider->device();
        // A provider without a device gets an empty id, so two such providers of the same type and
        // name share one entry.
        Key key(provider->type(), provider->name(), device ? device->id : std::string());
        auto found = known.find(key);
        if (found == known.end()) {
            // Asks the provider for its containers only on the first miss for a key. Later
            // certificates with an equal key use the stored set, so a container created meanwhile
            // is not seen until the next listing.
            found = known.emplace(std::move(key), provider->containers()).first;
        }
        return found->second.count(*container) != 0;
    }

private:
    using Key = std::tuple<int, std::wstring, std::string>;
    std::map<Key, std::set<std::wstring>> known;
};

// Shared by the listing and certificateFields, so patterns are matched against texts made the same
// way as the ones returned to a caller.
FieldMap certificateFieldTexts(crypto::ICertificate &certificate,
                               const std::set<std::string> &names)
{
    return internal::fieldTexts(json::to_json(crypto::describeCertificate(certificate)), names);
}

} // namespace

std::set<CertificatePtr> certificates(const boost::weak_ptr<Session> &session,
                                      const boost::shared_ptr<format::Message> &request,
                                      const FieldMap &patterns,
                                      boost::string_view storeName)
{
    // One UTC time is taken for the whole listing, so every certificate is judged against the same
    // moment however long the loop runs.
    const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
    const auto &options = request->meta.profile;

    ProviderContainers containers;
    // Filters run in the order they are added and the first false ends the check. With both
    // "container" and "provider" on, a certificate rejected by the first never causes a container
    // lookup.
    std::vector<std::function<bool(const CertificatePtr &)>> filters;
    if (optionAsBool(options, "container")) {
        filters.emplace_back(
            [](const CertificatePtr &certificate) { return crypto::tools::hasContainer(certificate); });
    }
    if (optionAsBool(options, "provider")) {
        // Captures the cache by reference: copying it into the function would be needless, and it
        // is declared before the filters, so it outlives them.
        filters.emplace_back(
            [&containers](const CertificatePtr &certificate) { return containers.holds(certificate); });
    }
    if (optionAsBool(options, "cert_validity")) {
        filters.emplace_back([now](const CertificatePtr &certificate) {
            return crypto::tools::isValidAt(certificate, now);
        });
    }

    const auto names = internal::patternNames(patterns);
    const auto listed = crypto::CryptoRegistry::certificates(
        session,
        storeName.empty() ? boost::optional<std::string>() : std::string(storeName));
    std::set<CertificatePtr> result;
    for (const auto &certificate : listed) {
        if (!certificate) {
            continue;
        }
        bool passes = true;
        for (const auto &filter : filters) {
            if (!filter(certificate)) {
                passes = false;
                break;
            }
        }
        // Patterns come last, so a certificate already rejected by an option is not described and
        // serialised. The names taken from the patterns tell which field texts to build.
        if (passes && !patterns.empty()) {
            passes = internal::matchesCertificateFields(
                certificateFieldTexts(*certificate, names), patterns);
        }
        if (passes) {
            result.insert(certificate);
        }
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: Certificates: found " << result.size() << " items";

    // The result is tested after filtering, so a store whose certificates were all filtered out
    // counts as empty too. The store name is compared in lower case, so "MY" raises the error as
    // "my" does; an empty name does not match, and a listing of all stores returns an empty set.
    if (result.empty() && optionAsBool(options, "no_certificates")
        && boost::algorithm::to_lower_copy(std::string(storeName), std::locale())
               == crypto::defaultStoreName) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30054));
    }
    return result;
}

FieldMap certificateFields(const boost::weak_ptr<Session> &session,
                           const boost::shared_ptr<crypto::ICertificate> &certificate,
                           boost::string_view storeName,
                           const std::set<std::string> &names)
{
    // The same default is not applied in certificates(), where an empty name means all stores.
    const boost::string_view store = storeName.empty() ? crypto::defaultStoreName : storeName;
    const auto info = crypto::CryptoRegistry::certificateInfo(session, certificate, store);
    if (info && info->certificate) {
        return certificateFieldTexts(*info->certificate, names);
    }
    // Reached when the store has no record or the record carries no certificate. The encoded bytes
    // are parsed into a new object, and the texts come from that one instead of the object passed
    // in.
    ssl::Certificate fresh(certificate->encoded());
    return certificateFieldTexts(fresh, names);
}

crypto::ProviderSet providers(const boost::weak_ptr<Session> &session, const FieldMap &patterns)
{
    const auto names = internal::patternNames(patterns);
    crypto::ProviderSet result;
    for (const auto &provider : crypto::CryptoRegistry::providers(session, boost::none)) {
        if (!provider) {
            continue;
        }
        // Without patterns the provider is accepted before it is described, which saves the JSON
        // work.
        if (patterns.empty()
            || internal::matchesProviderFields(
                internal::fieldTexts(json::to_json(crypto::describeProvider(*provider)), names),
                patterns)) {
            result.insert(provider);
        }
    }
    return result;
}

std::set<cryptoki::TokenInfo>
tokens(const boost::weak_ptr<Session> &session, const FieldMap &patterns, boost::string_view store)
{
    // The caches must be dropped before the devices are listed below, or the listing could rest on
    // what they still hold. A request for a named store keeps them.
    if (store.empty()) {
        cryptoki::resetTokenCaches(session);
    }
    const auto names = internal::patternNames(patterns);
    std::set<cryptoki::TokenInfo> result;
    for (const auto &device : cryptoki::devices(session, store)) {
        // The record is built inside the try block but matched after it, so the optional carries
        // it across. Only errors from reading the token are handled here; one raised while
        // matching patterns leaves the function.
        boost::optional<cryptoki::TokenInfo> info;
        try {
            info.emplace(*device);
        } catch (const exception::Exception &error) {
            // A token that fails while its objects are read leaves a listing of all tokens;
            // the others stay. A request that names it gets the error.
            if (!store.empty()) {
                throw;
            }
            BOOST_LOG_TRIVIAL(warning) << "crypto: the token " << device->id
                                       << " is left out of the token listing: " << error.what();
            continue;
        }
        if (patterns.empty()
            || internal::matchesTokenFields(internal::fieldTexts(json::to_json(*info), names),
                                            patterns)) {
            // The field texts were made before this point, so the record can be moved out; it is
            // not read again.
            result.insert(std::move(*info));
        }
    }
    return result;
}

} // namespace orvalen::plugin::module
