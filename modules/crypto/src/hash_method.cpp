#include "hash_method.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/vocabulary.h"
#include "hash_factory.h"
#include "listings.h"
#include "shared/encoding.h"
#include "shared/exception.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <ios>

namespace orvalen::plugin::module {

namespace {

constexpr char kDefaultAlgorithm[] = "1.2.643.7.1.1.2.2";

// The certificate's own provider when the request names none and it lists the algorithm;
// else the known providers whose name contains the request's text.
std::set<boost::shared_ptr<crypto::IProvider>>
candidates(const boost::weak_ptr<Session> &session,
           const boost::shared_ptr<crypto::ICertificate> &certificate,
           boost::string_view provider,
           const std::string &algorithm)
{
    if (provider.empty() && certificate) {
        if (auto own = certificate->provider(true); own && own->algorithms().count(algorithm)) {
            return {own};
        }
    }
    FieldMap patterns;
    if (!provider.empty()) {
        patterns.emplace("name", std::string(provider));
    }
    const auto known = providers(session, patterns);
    if (known.empty()) {
        crypto::BackEnds::checkNamedVendor(session, provider);
    }
    return {known.begin(), known.end()};
}

// The digest of the whole document; a failed read names the document instead of giving
// the digest of the bytes read so far.
std::string digestOf(const FileInfo &file, std::istream &stream, const HashFunction &function)
{
    try {
        return function(stream);
    } catch (const std::ios_base::failure &) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20009)
                              << exception::Path_(file.path));
    }
}

} // namespace

boost::shared_ptr<crypto::format::HashResponse>
hash(const boost::weak_ptr<Session> &session,
     const boost::shared_ptr<crypto::ICertificate> &certificate,
     const FileInfo &file,
     boost::string_view provider,
     boost::string_view algorithm)
{
    auto response = boost::make_shared<crypto::format::HashResponse>();
    response->algorithm = std::string(algorithm);
    if (response->algorithm.empty() && certificate) {
        response->algorithm = certificate->hashAlgorithm();
    }
    if (response->algorithm.empty()) {
        response->algorithm = kDefaultAlgorithm;
    }
    if (crypto::gostDigestOids.count(response->algorithm) != 0) {
        const auto [function, chosen] = HashFactory::create(
            response->algorithm, candidates(session, certificate, provider, response->algorithm));
        response->hash = digestOf(file, *FileInfo::toRaw(file), function);
        response->provider = chosen ? wideToUtf8(chosen->name()) : std::string();
    } else {
        // The document comes first here: one without bytes is reported before an unknown word.
        const auto stream = FileInfo::toRaw(file);
        response->hash = digestOf(file, *stream, HashFactory::create(response->algorithm));
    }
    return response;
}

} // namespace orvalen::plugin::module
