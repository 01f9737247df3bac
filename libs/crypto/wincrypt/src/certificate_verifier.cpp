/*
 * Has CryptoAPI build a certificate's chain and reduces the resulting error bits to one status.
 * `verify` builds the chain and hands its bits to `statusOf`, where the order of the table decides
 * which of several errors is reported. `checkCertificateChain` is the entry point for certificates
 * of any implementation: it makes a CryptoAPI copy, verifies it and throws with the status name
 * from `toString` unless the status is the one for no error.
 */
#include "crypto/wincrypt/certificate_verifier.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/wincrypt_handler.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <array>
#include <utility>

namespace orvalen::plugin::wincrypt {

namespace {

// Raised with the status name attached, so the caller learns which check decided.
constexpr int kChainCheckFailed = 30055;
// Raised for a null pointer, before any chain is built.
constexpr int kCertificateNotFound = 30014;

using Verifier = CertificateVerifier;

// The tested error bits of a chain, in the order in which they decide.
constexpr std::array<std::pair<DWORD, Verifier::Status>, 22> kTestedBits{{
    {0x4, Verifier::CERTIFICATE_TRUST_IS_REVOKED},
    {0x1, Verifier::CERTIFICATE_TRUST_IS_NOT_TIME_VALID},
    {0x10, Verifier::CERTIFICATE_TRUST_IS_NOT_VALID_FOR_USAGE},
    {0x8, Verifier::CERTIFICATE_TRUST_IS_NOT_SIGNATURE_VALID},
    {0x20, Verifier::CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT},
    {0x40, Verifier::CERTIFICATE_TRUST_REVOCATION_STATUS_UNKNOWN},
    {0x10000, Verifier::CERTIFICATE_TRUST_IS_PARTIAL_CHAIN},
    {0x80, Verifier::CERTIFICATE_TRUST_IS_CYCLIC},
    {0x100, Verifier::CERTIFICATE_TRUST_INVALID_EXTENSION},
    {0x200, Verifier::CERTIFICATE_TRUST_INVALID_POLICY_CONSTRAINTS},
    {0x400, Verifier::CERTIFICATE_TRUST_INVALID_BASIC_CONSTRAINTS},
    {0x800, Verifier::CERTIFICATE_TRUST_INVALID_NAME_CONSTRAINTS},
    {0x1000, Verifier::CERTIFICATE_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT},
    {0x2000, Verifier::CERTIFICATE_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT},
    {0x4000, Verifier::CERTIFICATE_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
    {0x8000, Verifier::CERTIFICATE_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT},
    {0x2000000, Verifier::CERTIFICATE_TRUST_NO_ISSUANCE_CHAIN_POLICY},
    {0x4000000, Verifier::CERTIFICATE_TRUST_IS_EXPLICIT_DISTRUST},
    {0x8000000, Verifier::CERTIFICATE_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
    {0x20000, Verifier::CERTIFICATE_TRUST_CTL_IS_NOT_TIME_VALID},
    {0x40000, Verifier::CERTIFICATE_TRUST_CTL_IS_NOT_SIGNATURE_VALID},
    {0x80000, Verifier::CERTIFICATE_TRUST_CTL_IS_NOT_VALID_FOR_USAGE},
}};

// Indexed by the numeric value of the status, so the order must follow the enumeration and a new
// status needs its name at the same position. An entry left out would leave a null pointer at the
// end of the array.
constexpr std::array<const char *, 27> kNames{
    "SIGNATURE_VALID",
    "SIGNATURE_NOT_VALID",
    "CERTIFICATE_TRUST_NO_ERROR",
    "CERTIFICATE_TRUST_IS_REVOKED",
    "CERTIFICATE_TRUST_IS_NOT_TIME_VALID",
    "CERTIFICATE_TRUST_IS_NOT_VALID_FOR_USAGE",
    "CERTIFICATE_TRUST_IS_NOT_SIGNATURE_VALID",
    "CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT",
    "CERTIFICATE_TRUST_REVOCATION_STATUS_UNKNOWN",
    "CERTIFICATE_TRUST_IS_PARTIAL_CHAIN",
    "CERTIFICATE_TRUST_IS_CYCLIC",
    "CERTIFICATE_TRUST_INVALID_EXTENSION",
    "CERTIFICATE_TRUST_INVALID_POLICY_CONSTRAINTS",
    "CERTIFICATE_TRUST_INVALID_BASIC_CONSTRAINTS",
    "CERTIFICATE_TRUST_INVALID_NAME_CONSTRAINTS",
    "CERTIFICATE_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT",
    "CERTIFICATE_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT",
    "CERTIFICATE_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT",
    "CERTIFICATE_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT",
    "CERTIFICATE_TRUST_IS_OFFLINE_REVOCATION",
    "CERTIFICATE_TRUST_NO_ISSUANCE_CHAIN_POLICY",
    "CERTIFICATE_TRUST_IS_EXPLICIT_DISTRUST",
    "CERTIFICATE_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT",
    "CERTIFICATE_TRUST_CTL_IS_NOT_TIME_VALID",
    "CERTIFICATE_TRUST_CTL_IS_NOT_SIGNATURE_VALID",
    "CERTIFICATE_TRUST_CTL_IS_NOT_VALID_FOR_USAGE",
    "CERTIFICATE_TRUST_IS_NOT_QUALIFIED",
};

/// Frees a chain context on every path.
class ChainContext final
{
public:
    ChainContext() = default;

    // A chain that was never built leaves `value` null, and there is nothing to free.
    ~ChainContext()
    {
        if (value != nullptr) {
            wincrypt::CertFreeCertificateChain(value);
        }
    }

    // A copy would free the same chain twice.
    ChainContext(const ChainContext &) = delete;
    ChainContext &operator=(const ChainContext &) = delete;

    PCCERT_CHAIN_CONTEXT value = nullptr;
};

} // namespace

// The first table entry whose bit is set decides, not the lowest bit. 0x5 has both 0x4 and 0x1 and
// gives revoked; 0x21 gives not time valid, because 0x1 stands before 0x20.
CertificateVerifier::Status CertificateVerifier::statusOf(DWORD errorStatus)
{
    for (const auto &[bit, status] : kTestedBits) {
        if ((errorStatus & bit) != 0) {
            return status;
        }
    }
    return CERTIFICATE_TRUST_NO_ERROR;
}

// Takes a plain int, so values outside the enumeration are possible: -1 and 27 give "unknown
// status", while 26 is the last name.
std::string CertificateVerifier::toString(int status)
{
    if (status < 0 || static_cast<std::size_t>(status) >= kNames.size()) {
        return "unknown status";
    }
    return kNames[static_cast<std::size_t>(status)];
}

CertificateVerifier::Status
CertificateVerifier::verify(const boost::shared_ptr<Certificate> &certificate) const
{
    // The zeroed parameters ask for no particular key usage; CryptoAPI needs the structure's size
    // set.
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    ChainContext chain;
    // The null tests come first, so CryptoAPI is called only with a real context. The chain's
    // address is passed in, and `chain` frees it even if something below throws.
    if (!certificate || certificate->context() == nullptr
        || !wincrypt::CertGetCertificateChain(certificate->context(), &parameters, &chain.value)) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
    // A successful call means only that a chain was built; whether it is trusted is told by these
    // bits.
    return statusOf(chain.value->TrustStatus.dwErrorStatus);
}

namespace tools {

// Answers true or throws; it does not return false, so callers must handle the exception to learn
// of a bad chain.
bool checkCertificateChain(const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    if (!certificate) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kCertificateNotFound));
    }
    // `verify` needs a CryptoAPI context, which another implementation of the interface may not
    // have, so one is built from the DER bytes. An empty encoding already throws here.
    const auto own =
        boost::make_shared<Certificate>(certificate->encoded(), crypto::ICertificate::Der);
    const auto status = CertificateVerifier().verify(own);
    if (status == CertificateVerifier::CERTIFICATE_TRUST_NO_ERROR) {
        return true;
    }
    BOOST_THROW_EXCEPTION(
        crypto::attachMessage(crypto::exception::CryptoException(kChainCheckFailed),
                              CertificateVerifier::toString(status)));
}

} // namespace tools

} // namespace orvalen::plugin::wincrypt
