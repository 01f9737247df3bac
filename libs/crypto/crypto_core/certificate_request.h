#pragma once

#include <string>

namespace orvalen::plugin::crypto::format {

/// The certificate-request request, as far as the request parameters read it. Lists are
/// ";"-separated texts.
struct CertificateRequest
{
    std::string subject;
    std::string provider;
    std::string keyUsage;
    std::string extended;
    std::string exportable;
    std::string subjectAlternativeNames;
    std::string extendedKeyUsageOids;
    std::string attributeOids;
    std::string certificatePolicies;
    std::string publicKeyAlgorithmParamSet;
    std::string userPrincipalName;
    std::string validityPeriod;
    std::string validityPeriodUnits;
    std::string privateKeyValidityPeriod;
    std::string privateKeyValidityPeriodUnits;
    std::string identificationKind;
};

/// JSON: sixteen optional strings ("exportable" defaults to "true" and is written only when
/// it differs), then the alternative keys named by OIDs, each read into a field left empty.
template <class Io>
void jsonIo(Io &io, CertificateRequest &request);

} // namespace orvalen::plugin::crypto::format
