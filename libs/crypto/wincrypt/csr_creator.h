#pragma once

#include "crypto/crypto_core/i_csr_creator.h"
#include "wincrypt/wincrypt_types.h"

#include <functional>
#include <map>
#include <string>

namespace orvalen::plugin::wincrypt {

/// The identification kinds of the "1.2.643.100.114" extension, by their request texts.
extern const std::map<std::string, int> identificationKinds;

/// Makes a key pair in a new container of a CryptoAPI provider and a PKCS#10 request signed
/// with it. Every value that does not need the key is checked and encoded before the
/// container is made (a policy that is not a dotted-decimal OID and a value that holds a NUL
/// give CryptoException 30041); a failure after that deletes the new container again.
class CsrCreator final : public crypto::ICsrCreator
{
public:
    /// The signature algorithm OID of a key algorithm OID; empty when none is known.
    using SignatureAlgorithm = std::function<std::string(const std::string &keyAlgorithm)>;

    CsrCreator();
    /// With another choice of signature algorithm (tests of a key nobody can sign with).
    explicit CsrCreator(SignatureAlgorithm signatureAlgorithm);

    boost::shared_ptr<Result>
    operator()(const boost::shared_ptr<crypto::CsrCreatorParams> &params) const override;

private:
    SignatureAlgorithm signatureAlgorithm_;
};

namespace tools {

/// Signs and encodes the request information with the context's exchange key; empty for an
/// empty signature algorithm. SystemException when CryptoAPI refuses.
std::string encodeRequestInfo(unsigned long provider,
                              CERT_REQUEST_INFO *info,
                              CRYPT_ALGORITHM_IDENTIFIER *signatureAlgorithm);

} // namespace tools

/// The builders of the request's parts; each answers an empty text when there is nothing to
/// encode.
namespace csr {

std::string encodeSubject(const std::string &subject);
std::string encodePolicies(const std::vector<std::string> &policies);
std::string encodeExtendedKeyUsage(const std::vector<std::string> &oids);
std::string encodeAltNames(const std::vector<std::string> &dnsNames,
                           const std::string &userPrincipalName);
std::string encodeSignTool(const std::string &text);
std::string encodeIdentificationKind(const std::string &kind);
std::string encodeOsVersion();
std::string encodeCspProvider(const std::wstring &providerName);
std::string encodeNameValuePairs(const std::vector<std::pair<std::string, std::string>> &pairs);
std::string encodeClientInfo();

/// The encoders' fallbacks over the DER helpers, for values CryptoAPI refuses to encode.
std::string derPolicies(const std::vector<std::string> &policies);
std::string derCspProvider(const std::wstring &providerName);
std::string derNameValuePairs(const std::vector<std::pair<std::string, std::string>> &pairs);

/// Raises what a failed new container or key generation means: 20003 for a cancelled
/// prompt (1223, 0x8010006E), else a SystemException with the thread's last error.
[[noreturn]] void raiseCreationFailure(DWORD error);

/// Whether the provider serves the parameter set's algorithm suite.
bool isParamSetSupported(const crypto::IProvider &provider, const std::string &paramSet);

/// The signature algorithm of the suite that holds the key algorithm; empty when none does.
std::string signatureAlgorithm(const std::string &publicKeyAlgorithm);

} // namespace csr

} // namespace orvalen::plugin::wincrypt
