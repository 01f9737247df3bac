#pragma once

#include <openssl/types.h>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include <istream>
#include <memory>
#include <string>

namespace orvalen::plugin::module {

/// A digest named by a word ("md4", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"),
/// computed in process. OpenSSL's EVP computes the algorithms its default provider has (with
/// the processor's SHA instructions where there are some); Qt computes the others (MD4).
/// A value: copies share the fetched algorithm, and each call has its own context, so one
/// object may digest on several threads at once.
class WordDigest final
{
public:
    /// The digest of a word of the table; none for another word (names match exactly).
    static boost::optional<WordDigest> named(boost::string_view word);

    /// Consumes the whole stream block by block and answers the digest in lower-case hex.
    /// Raises std::ios_base::failure when the stream loses its integrity (badbit) while read,
    /// an Ssl error 50010 when OpenSSL fails.
    std::string operator()(std::istream &stream) const;

private:
    WordDigest(std::shared_ptr<const EVP_MD> evp, int qtAlgorithm);

    std::string evpDigest(std::istream &stream) const;
    std::string qtDigest(std::istream &stream) const;

    /// Null when Qt computes the digest.
    std::shared_ptr<const EVP_MD> evp_;
    /// The QCryptographicHash::Algorithm of the word.
    int qtAlgorithm_;
};

} // namespace orvalen::plugin::module
