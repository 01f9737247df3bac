#include "crypto/cryptoki/device_certificate_store.h"

#include "certificate_objects.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/cryptoki/certificate.h"
#include "crypto/cryptoki/certificate_identity.h"
#include "session/itoken.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kNoTokenLibrary = 30043;

module::IToken &tokenOf(const Device &device)
{
    return *const_cast<module::IToken *>(device.token);
}

} // namespace

DeviceCertificateStore::DeviceCertificateStore(const boost::shared_ptr<cryptoki::Device> &device)
    : device(device)
{
    for (const auto &certificate : tokenOf(*device).certificates(*device)) {
        enter(*certificate);
    }
}

DeviceCertificateStore::~DeviceCertificateStore() = default;

std::set<boost::shared_ptr<crypto::ICertificate>> DeviceCertificateStore::certificates()
{
    return tokenOf(*device).certificates(*device);
}

boost::shared_ptr<crypto::ICertificate>
DeviceCertificateStore::findCertificate(const crypto::ICertificate &certificate)
{
    const auto entry = cache.find(certificateIdentity(certificate));
    return entry == cache.end() ? nullptr : entry->second;
}

void DeviceCertificateStore::addCertificate(const crypto::ICertificate &certificate) const
{
    if (cache.count(certificateIdentity(certificate)) != 0) {
        return;
    }
    // Any copy on the token counts, whatever its key: the token's own look-up leaves out
    // certificates of RSA keys, and each add would write another copy of those.
    if (!holdsCertificate(*device, certificate)
        && !tokenOf(*device).addCertificate(*device, certificate, std::wstring_view())) {
        // No library to write with: the certificate is not on the token, so the snapshot
        // must not show it, and the caller must not report a write.
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoTokenLibrary));
    }
    enter(certificate);
}

bool DeviceCertificateStore::deleteCertificate(const crypto::ICertificate &certificate) const
{
    const auto entry = cache.find(certificateIdentity(certificate));
    if (entry == cache.end()) {
        return false;
    }
    if (!tokenOf(*device).deleteCertificate(*device, certificate)) {
        return false;
    }
    cache.erase(entry);
    return true;
}

const std::string &DeviceCertificateStore::name()
{
    return device->id;
}

void DeviceCertificateStore::enter(const crypto::ICertificate &certificate) const
{
    const std::string key = certificateIdentity(certificate);
    if (cache.count(key) == 0) {
        cache.emplace(key,
                      boost::make_shared<Certificate>(
                          device, const_cast<crypto::ICertificate &>(certificate).encoded()));
    }
}

} // namespace orvalen::plugin::cryptoki
