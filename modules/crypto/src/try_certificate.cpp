/*
 * Reads a document's bytes and has the crypto factory make a certificate from them. Whatever
 * standard exception occurs on the way, the caller sees the single code 30014.
 */
#include "try_certificate.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module::internal {

boost::shared_ptr<crypto::ICertificate> tryCertificate(const FileInfo &document)
{
    boost::shared_ptr<crypto::ICertificate> certificate;
    try {
        const std::string bytes = FileInfo::readAll(document);
        certificate = crypto::CryptoFactory::instance()->create(
            crypto::CryptoFactory::Params<crypto::ICertificate>(boost::none, bytes));
    } catch (const std::exception &error) {
        // The original cause goes to the log because the exception raised next does not carry it.
        BOOST_LOG_TRIVIAL(error) << "crypto: " << error.what();
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30014));
    }
    // A factory that answers null without throwing ends in the same code, so callers never receive
    // a null pointer.
    if (!certificate) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30014));
    }
    return certificate;
}

} // namespace orvalen::plugin::module::internal
