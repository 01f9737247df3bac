#pragma once

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/client_info.h"
#include "crypto/crypto_core/forward.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <utility>
#include <vector>

namespace orvalen::plugin::crypto {

/// What a request creator needs to make a key pair and a PKCS#10 request, built from the
/// certificate-request request with its defaults applied and its names normalised.
struct CsrCreatorParams
{
    /// Fills every member from the request; throws CryptoException 30041 for a subject
    /// without a key=value pair and then 30004 when there is no provider. A request without
    /// a parameter set gets the default one written into it.
    CsrCreatorParams(const boost::shared_ptr<IProvider> &provider,
                     const boost::shared_ptr<format::CertificateRequest> &request);

    /// Takes the provider from the request's provider name (`CryptoFactory::providerByName`).
    CsrCreatorParams(const boost::weak_ptr<Session> &session,
                     const boost::shared_ptr<format::CertificateRequest> &request);

    boost::shared_ptr<IProvider> provider;
    boost::shared_ptr<ClientInfo> clientInfo;
    std::string subject; ///< Windows-1251 "key=value;..." text
    std::string providerDescription;
    std::string container;
    std::string userPrincipalName;
    std::string publicKeyAlgorithmParamSet;
    std::string identificationKind;
    std::vector<std::string> extendedKeyUsageOids;
    std::vector<std::string> attributeOids;
    std::vector<std::string> certificatePolicies;
    std::vector<std::string> subjectAlternativeNames;
    std::vector<std::pair<std::string, std::string>> attributes;
    int keyUsage = 0;
    bool exportable = false;
    bool extended = false;
};

} // namespace orvalen::plugin::crypto
