/*
 * Computes MD and SHA digests of a stream as lower-case hex. A word is looked up in a table and
 * bound to an OpenSSL digest when one can be fetched, else to Qt's implementation. The call
 * operator then picks the matching path. Both paths read in blocks, poll for a stop request before
 * each block and give the same text format.
 */
#include "word_digest.h"

#include "crypto/ssl/ssl_exception.h"
#include "hash_factory.h"
#include "shared/stop_request.h"

#include <QCryptographicHash>

#include <boost/throw_exception.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <map>
#include <vector>

namespace orvalen::plugin::module {

namespace {

constexpr int kDigestFailed = 50010;
constexpr std::size_t kBlock = 64 * 1024;

struct Algorithm
{
    /// The name OpenSSL fetches; null when its default provider lacks the algorithm.
    const char *evp;
    QCryptographicHash::Algorithm qt;
};

// Keys are matched exactly, so "SHA256" is not found. The transparent comparator allows lookup by
// string_view without building a string.
const std::map<std::string, Algorithm, std::less<>> &algorithms()
{
    static const std::map<std::string, Algorithm, std::less<>> table = {
        {"md4", {nullptr, QCryptographicHash::Md4}},
        {"md5", {"MD5", QCryptographicHash::Md5}},
        {"sha1", {"SHA1", QCryptographicHash::Sha1}},
        {"sha224", {"SHA224", QCryptographicHash::Sha224}},
        {"sha256", {"SHA256", QCryptographicHash::Sha256}},
        {"sha384", {"SHA384", QCryptographicHash::Sha384}},
        {"sha512", {"SHA512", QCryptographicHash::Sha512}},
    };
    return table;
}

// The high half of each byte comes first: 0xAF becomes "af" and 0x05 becomes "05", so the text is
// always twice the digest's length.
std::string lowerHex(const unsigned char *bytes, unsigned int length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace

boost::optional<WordDigest> WordDigest::named(boost::string_view word)
{
    const auto found = algorithms().find(std::string_view(word.data(), word.size()));
    if (found == algorithms().end()) {
        return boost::none;
    }
    std::shared_ptr<const EVP_MD> evp;
    if (found->second.evp != nullptr) {
        // A configuration without the algorithm (a FIPS-only one has no MD5) leaves it to Qt.
        if (EVP_MD *fetched = EVP_MD_fetch(nullptr, found->second.evp, nullptr)) {
            // The deleter releases the fetched digest with the last owner, so copies of a
            // WordDigest can share it. The const_cast is needed because the pointer is held as
            // const while the free function takes a mutable one.
            evp.reset(fetched, [](const EVP_MD *md) { EVP_MD_free(const_cast<EVP_MD *>(md)); });
        } else {
            // The failed fetch leaves entries in OpenSSL's error queue. They are dropped because
            // falling back to Qt is not an error, and a later failure should not be mixed up with
            // them.
            ERR_clear_error();
        }
    }
    return WordDigest(std::move(evp), found->second.qt);
}

WordDigest::WordDigest(std::shared_ptr<const EVP_MD> evp, int qtAlgorithm)
    : evp_(std::move(evp))
    , qtAlgorithm_(qtAlgorithm)
{}

std::string WordDigest::operator()(std::istream &stream) const
{
    return evp_ ? evpDigest(stream) : qtDigest(stream);
}

// The stream is added block by block, so a document of any size costs one block.
std::string WordDigest::evpDigest(std::istream &stream) const
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    // The short circuit keeps a context that could not be allocated from reaching the init call.
    if (!context || EVP_DigestInit_ex2(context.get(), evp_.get(), nullptr) != 1) {
        BOOST_THROW_EXCEPTION(ssl::exception::withLastError(kDigestFailed));
    }
    std::vector<char> block(kBlock);
    // The last read usually comes up short and ends the loop, so gcount rather than the block size
    // tells how much to add. A stream of 150000 bytes is added as 65536, 65536 and 18928; one of
    // exactly 65536 needs a second read that adds nothing.
    while (stream.good()) {
        stopIfRequested();
        stream.read(block.data(), static_cast<std::streamsize>(block.size()));
        // Checked before the update, so bytes from a read that broke the stream do not enter the
        // digest.
        internal::checkNotBad(stream);
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(stream.gcount()))
            != 1) {
            BOOST_THROW_EXCEPTION(ssl::exception::withLastError(kDigestFailed));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        BOOST_THROW_EXCEPTION(ssl::exception::withLastError(kDigestFailed));
    }
    return lowerHex(digest, length);
}

// Used when no OpenSSL digest is held, as for "md4". The cast of gcount to int cannot overflow,
// since a read returns at most one block.
std::string WordDigest::qtDigest(std::istream &stream) const
{
    QCryptographicHash digest(static_cast<QCryptographicHash::Algorithm>(qtAlgorithm_));
    std::vector<char> block(kBlock);
    while (stream.good()) {
        stopIfRequested();
        stream.read(block.data(), static_cast<std::streamsize>(block.size()));
        internal::checkNotBad(stream);
        digest.addData(block.data(), static_cast<int>(stream.gcount()));
    }
    return digest.result().toHex().toStdString();
}

} // namespace orvalen::plugin::module
