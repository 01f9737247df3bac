/*
 * Signs a stream with a certificate's private key and returns the signature in a memory stream.
 * The key comes from tryPrivateKey, which checks the certificate's key usage before
 * tools::privateKey opens the key and tries it.
 */
#include "crypto/wincrypt/signature_creator.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_private_key.h"
#include "crypto/wincrypt/tools.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kNoDigitalSignatureUsage = 30029;
constexpr int kSignatureNotCreated = 30036;
constexpr std::uint16_t kDigitalSignature = 0x80;

} // namespace

boost::shared_ptr<crypto::IPrivateKey>
Creator::tryPrivateKey(const boost::shared_ptr<crypto::ICertificate> &certificate) const
{
    const auto usage = certificate ? certificate->keyUsage() : boost::none;
    // A missing certificate or absent key usage is refused, not read as unrestricted. A usage of
    // 0xC0 passes, since 0xC0 & 0x80 is 0x80; 0x40 gives 0 and throws.
    if (!usage || (*usage & kDigitalSignature) == 0) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoDigitalSignatureUsage));
    }
    return tools::privateKey(certificate);
}

namespace binary {

std::unique_ptr<std::stringstream>
Creator::operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                    std::istream &document) const
{
    auto result =
        std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    const auto key = tryPrivateKey(certificate);
    // The raw format: the message is written with indefinite lengths.
    if (!key->sign(document, *result, flags(), crypto::ICertificate::Raw, attributes())) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kSignatureNotCreated));
    }
    return result;
}

} // namespace binary

} // namespace orvalen::plugin::wincrypt
