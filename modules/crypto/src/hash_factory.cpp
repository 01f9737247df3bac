/*
 * Turns an algorithm name into a function that hashes a stream, either in process through
 * WordDigest or through a provider's hash object. The overload with candidates takes the provider
 * route only for a GOST digest with at least one candidate, and otherwise falls back to the other
 * overload. An unknown name or a lack of capable candidates is reported by create(), before any
 * stream is read.
 */
#include "hash_factory.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_hash.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/vocabulary.h"
#include "shared/text_tools.h"
#include "word_digest.h"

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace orvalen::plugin::module {

namespace {

constexpr int kNoAlgorithm = 30015;
constexpr int kUnsupportedAlgorithm = 30021;
constexpr int kUnsupportedByProvider = 30023;
constexpr char kGost94[] = "1.2.643.2.2.9";

// Only breaks ties between several capable providers.
const std::map<std::string, std::vector<int>> &preferredTypes()
{
    static const std::map<std::string, std::vector<int>> table = {
        {"1.2.643.2.2.9", {2, 75}},
        {"1.2.643.7.1.1.2.2", {77, 80}},
        {"1.2.643.7.1.1.2.3", {78, 81}},
    };
    return table;
}

void requireAlgorithm(boost::string_view algorithm)
{
    if (algorithm.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoAlgorithm));
    }
}

// The provider hands the stream to its hash object; GOST R 34.11-94 digests are written with
// the two halves of every byte exchanged, as that algorithm's consumers expect.
std::string providerDigest(const crypto::IProvider &provider,
                           const std::string &algorithm,
                           std::istream &stream)
{
    const auto hash = provider.hash(nullptr, algorithm);
    // A provider may list the algorithm and still give no hash object; this shows only when the
    // function runs, and gets the same code as a missing candidate.
    if (!hash) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kUnsupportedByProvider));
    }
    const std::string digest = hash->create(stream);
    // For GOST R 34.11-94 a digest byte 1A is written as "A1"; the other algorithms keep it as
    // "1A".
    return toHex(algorithm == kGost94 ? swapNibbles(digest) : digest);
}

} // namespace

const std::set<std::string> digestNames = {
    "1.2.643.2.2.9",
    "1.2.643.7.1.1.2.2",
    "1.2.643.7.1.1.2.3",
    "md4",
    "md5",
    "sha1",
    "sha224",
    "sha256",
    "sha384",
    "sha512",
};

HashFunction HashFactory::create(boost::string_view algorithm)
{
    requireAlgorithm(algorithm);
    auto digest = WordDigest::named(algorithm);
    if (!digest) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kUnsupportedAlgorithm));
    }
    return *std::move(digest);
}

std::pair<HashFunction, boost::shared_ptr<crypto::IProvider>>
HashFactory::create(boost::string_view algorithm,
                    const std::set<boost::shared_ptr<crypto::IProvider>> &providers)
{
    requireAlgorithm(algorithm);
    const std::string name(algorithm);
    // Checked before the candidates are looked at, so an unknown name gives 30021 and not 30023,
    // whatever the providers offer.
    if (digestNames.count(name) == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kUnsupportedAlgorithm));
    }
    if (!providers.empty() && crypto::gostDigestOids.count(name) != 0) {
        auto provider = internal::findBestProviderForAlgorithm(algorithm, providers);
        // The function owns a reference to the provider and a copy of the name, so it stays usable
        // after the candidate set and the caller's text are gone.
        return {[provider, name](std::istream &stream) {
                    return providerDigest(*provider, name, stream);
                },
                provider};
    }
    return {create(algorithm), nullptr};
}

namespace internal {

boost::shared_ptr<crypto::IProvider>
findBestProviderForAlgorithm(boost::string_view algorithm,
                             const std::set<boost::shared_ptr<crypto::IProvider>> &providers)
{
    const std::string name(algorithm);
    std::vector<boost::shared_ptr<crypto::IProvider>> capable;
    for (const auto &provider : providers) {
        if (provider->algorithms().count(name) != 0) {
            capable.push_back(provider);
        }
    }
    if (capable.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kUnsupportedByProvider));
    }
    const auto preferred = preferredTypes().find(name);
    if (capable.size() > 1 && preferred != preferredTypes().end()) {
        const auto &types = preferred->second;
        // The search walks the candidates, not the type list, so the first candidate of either
        // preferred type wins: the order of 77 and 80 in the table has no effect. The set orders
        // shared pointers without regard to provider type.
        const auto best = std::find_if(capable.begin(), capable.end(), [&types](const auto &p) {
            return std::find(types.begin(), types.end(), p->type()) != types.end();
        });
        if (best != capable.end()) {
            return *best;
        }
    }
    return capable.front();
}

void checkNotBad(const std::istream &stream)
{
    // Only badbit counts: reading to the end of a stream normally sets eofbit and failbit.
    // digestOf() in hash_method.cpp turns this exception type into error 20009 with the document's
    // path.
    if (stream.bad()) {
        BOOST_THROW_EXCEPTION(std::ios_base::failure("reading the document failed"));
    }
}

} // namespace internal

} // namespace orvalen::plugin::module
