#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/provider_less.h"
#include "ui/certificate_data.h"
#include "ui/signing_request.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::ui {

/// Where the signing dialog's certificate menu gathers its certificates from. `registry`
/// reads the crypto registry and the token modules of a session; tests give their own lists.
struct CertificateSources
{
    using Certificates = std::set<boost::shared_ptr<crypto::ICertificate>>;

    /// Every provider of the session (CryptoAPI providers and one per token device).
    std::function<crypto::ProviderSet()> providers;
    /// The present token devices.
    std::function<std::vector<boost::shared_ptr<cryptoki::Device>>()> devices;
    /// The certificates of one device.
    std::function<Certificates(const cryptoki::Device &)> tokenCertificates;
    /// The container of a certificate's key on a device; none when it has none.
    std::function<boost::optional<std::wstring>(const cryptoki::Device &,
                                                const crypto::ICertificate &)>
        tokenContainer;
    /// The current user's personal store ("my").
    std::function<Certificates()> personal;
    /// The CryptoAPI provider stores, each by its name (the provider's).
    std::function<std::vector<std::pair<std::string, Certificates>>()> providerStores;

    static CertificateSources registry(const boost::weak_ptr<Session> &session);
};

/// The filters that the request message's profile options switch on.
struct CertificateFilters
{
    bool container = false; ///< "container": the certificate names a key container
    bool provider = false;  ///< "provider": its provider holds that container
    bool validity = false;  ///< "cert_validity": valid at the load time, strictly
};

/// The entries of the certificate menu: token certificates, then the personal store, then
/// the preferred CSPs' stores, narrowed by the request's provider text and `filters`, each
/// certificate (issuer and serial number) listed once, the first source winning, with their
/// cards and search texts.
/// Returns nothing as soon as `closeRequested` is set. Raises what a source raises.
std::vector<CertificateData> loadCertificates(const CertificateSources &sources,
                                              const std::string &requestProvider,
                                              const CertificateFilters &filters,
                                              const std::atomic<int> &closeRequested,
                                              const boost::posix_time::ptime &loadTime);

/// The Base64 text of the 20 by 20 token picture shown on token entries.
const char *tokenPictureBase64();

} // namespace orvalen::plugin::ui
