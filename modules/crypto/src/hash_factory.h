#pragma once

#include "crypto/crypto_core/forward.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <functional>
#include <istream>
#include <set>
#include <string>
#include <utility>

namespace orvalen::plugin::module {

/// Consumes the whole stream and answers the digest as hexadecimal text.
using HashFunction = std::function<std::string(std::istream &)>;

/// The ten algorithm names that `HashFactory::create(algorithm, providers)` accepts: the
/// three GOST digest OIDs and md4, md5, sha1, sha224, sha256, sha384, sha512.
extern const std::set<std::string> digestNames;

/// Turns an algorithm name, and for a GOST digest a set of candidate providers, into a
/// hashing function.
class HashFactory final
{
public:
    /// A word-named algorithm, computed in process (lower-case hex). CryptoException 30015
    /// for an empty name, 30021 for a name outside the table (names match exactly).
    static HashFunction create(boost::string_view algorithm);

    /// A GOST digest OID with candidates: the function of the best capable provider
    /// (upper-case hex) and that provider; otherwise the word-named function and a null
    /// provider. CryptoException 30015 for an empty name, 30021 for a name outside
    /// `digestNames` (or a GOST OID without candidates), 30023 when no candidate lists it.
    static std::pair<HashFunction, boost::shared_ptr<crypto::IProvider>>
    create(boost::string_view algorithm,
           const std::set<boost::shared_ptr<crypto::IProvider>> &providers);
};

namespace internal {

/// The candidate that lists the algorithm; of several, the first of a preferred type for
/// it, else the first. CryptoException 30023 when none lists it.
boost::shared_ptr<crypto::IProvider>
findBestProviderForAlgorithm(boost::string_view algorithm,
                             const std::set<boost::shared_ptr<crypto::IProvider>> &providers);

/// Raises std::ios_base::failure when the stream lost its integrity (badbit) while read.
void checkNotBad(const std::istream &stream);

} // namespace internal

} // namespace orvalen::plugin::module
