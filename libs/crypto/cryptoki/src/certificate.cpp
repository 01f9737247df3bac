/*
 * Represents a certificate that belongs to a token device. The constructor parses the DER value
 * once, and questions about fields and keys are passed to that parsed certificate. The device kept
 * beside it matters for the container, the provider and installation. It may be null or have no
 * token: container() then asks nobody, and install() returns false.
 */
#include "crypto/cryptoki/certificate.h"

#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/provider.h"
#include "crypto/ssl/certificate.h"
#include "session/itoken.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::cryptoki {

Certificate::Certificate(const boost::shared_ptr<Device> &device, boost::string_view value)
    : device_(device)
    , certificate(boost::make_shared<ssl::Certificate>(ssl::Certificate::makeFromDer(value)))
{}

Certificate::~Certificate() = default;

// The key comes from the parsed certificate and not from a search on the device.
boost::shared_ptr<crypto::IPrivateKey> Certificate::privateKey() const
{
    return certificate->privateKey();
}

boost::shared_ptr<crypto::IPublicKey> Certificate::publicKey()
{
    return certificate->publicKey();
}

// The flag is ignored, and each call makes a new Provider, so results must not be compared by
// pointer.
boost::shared_ptr<crypto::IProvider> Certificate::provider(bool)
{
    return boost::make_shared<Provider>(device_);
}

boost::optional<std::wstring> Certificate::container()
{
    // The token is asked only while nothing is cached. A lookup that gives none leaves the cache
    // empty, so the next call asks again; a found name is returned from then on without asking the
    // token.
    if (!containerCache && device_ && device_->token) {
        containerCache = const_cast<module::IToken *>(device_->token)
                             ->findContainer(*device_, *certificate, nullptr);
    }
    return containerCache;
}

std::set<boost::shared_ptr<crypto::IProvider>>
Certificate::providers(const boost::weak_ptr<Session> &session)
{
    // The qualification is needed: a plain providers would name this member and not the free
    // function. The result depends on the session alone, not on device_.
    const auto all = cryptoki::providers(session);
    return {all.begin(), all.end()};
}

int Certificate::version()
{
    return certificate->version();
}

std::string Certificate::encoded()
{
    return certificate->encoded();
}

std::string Certificate::issuer()
{
    return certificate->issuer();
}

std::string Certificate::subject()
{
    return certificate->subject();
}

std::string Certificate::serialNumber()
{
    return certificate->serialNumber();
}

std::string Certificate::hashAlgorithm()
{
    return certificate->hashAlgorithm();
}

std::string Certificate::signatureAlgorithm()
{
    return certificate->signatureAlgorithm();
}

std::string Certificate::friendlyName()
{
    return certificate->friendlyName();
}

crypto::NameFields Certificate::issuerFields()
{
    return certificate->issuerFields();
}

crypto::NameFields Certificate::subjectFields()
{
    return certificate->subjectFields();
}

boost::posix_time::ptime Certificate::notBefore()
{
    return certificate->notBefore();
}

boost::posix_time::ptime Certificate::notAfter()
{
    return certificate->notAfter();
}

boost::optional<std::uint16_t> Certificate::keyUsage()
{
    return certificate->keyUsage();
}

boost::optional<std::wstring> Certificate::subjectSignTool()
{
    return certificate->subjectSignTool();
}

boost::optional<std::wstring> Certificate::issuerSignTool()
{
    return certificate->issuerSignTool();
}

boost::optional<boost::posix_time::ptime> Certificate::privateKeyNotBefore()
{
    return certificate->privateKeyNotBefore();
}

boost::optional<boost::posix_time::ptime> Certificate::privateKeyNotAfter()
{
    return certificate->privateKeyNotAfter();
}

std::vector<std::string> Certificate::enhancedKeyUsage()
{
    return certificate->enhancedKeyUsage();
}

boost::optional<std::string> Certificate::thumbprint()
{
    return certificate->thumbprint();
}

// The provider argument is unused: the certificate goes to the device it was made with, whatever
// provider the caller passes.
bool Certificate::install(const crypto::IProvider &, boost::wstring_view container) const
{
    if (!device_ || !device_->token) {
        return false;
    }
    // The name travels as pointer and length, so it needs no terminating null and is not copied
    // here.
    return const_cast<module::IToken *>(device_->token)
        ->addCertificate(
            *device_, *certificate, std::wstring_view(container.data(), container.size()));
}

} // namespace orvalen::plugin::cryptoki
