#pragma once

#include "crypto/crypto_core/forward.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::wincrypt {

class Certificate;

/// Builds a certificate's chain from locally known data (no network, no revocation fetch)
/// and turns the chain's error bits into one status.
class CertificateVerifier final
{
public:
    /// The value is also the index of the name that `toString` gives.
    enum Status : int {
        SIGNATURE_VALID,
        SIGNATURE_NOT_VALID,
        CERTIFICATE_TRUST_NO_ERROR,
        CERTIFICATE_TRUST_IS_REVOKED,
        CERTIFICATE_TRUST_IS_NOT_TIME_VALID,
        CERTIFICATE_TRUST_IS_NOT_VALID_FOR_USAGE,
        CERTIFICATE_TRUST_IS_NOT_SIGNATURE_VALID,
        CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT,
        CERTIFICATE_TRUST_REVOCATION_STATUS_UNKNOWN,
        CERTIFICATE_TRUST_IS_PARTIAL_CHAIN,
        CERTIFICATE_TRUST_IS_CYCLIC,
        CERTIFICATE_TRUST_INVALID_EXTENSION,
        CERTIFICATE_TRUST_INVALID_POLICY_CONSTRAINTS,
        CERTIFICATE_TRUST_INVALID_BASIC_CONSTRAINTS,
        CERTIFICATE_TRUST_INVALID_NAME_CONSTRAINTS,
        CERTIFICATE_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT,
        CERTIFICATE_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT,
        CERTIFICATE_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
        CERTIFICATE_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
        CERTIFICATE_TRUST_IS_OFFLINE_REVOCATION,
        CERTIFICATE_TRUST_NO_ISSUANCE_CHAIN_POLICY,
        CERTIFICATE_TRUST_IS_EXPLICIT_DISTRUST,
        CERTIFICATE_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT,
        CERTIFICATE_TRUST_CTL_IS_NOT_TIME_VALID,
        CERTIFICATE_TRUST_CTL_IS_NOT_SIGNATURE_VALID,
        CERTIFICATE_TRUST_CTL_IS_NOT_VALID_FOR_USAGE,
        CERTIFICATE_TRUST_IS_NOT_QUALIFIED,
    };

    /// The chain's status; SystemException when the chain cannot be built.
    Status verify(const boost::shared_ptr<Certificate> &certificate) const;

    /// The status of a chain error word: the first of the tested bits that is set decides,
    /// revocation first; bits that are not tested are ignored.
    static Status statusOf(DWORD errorStatus);

    /// The status's name; "unknown status" for any other value.
    static std::string toString(int status);
};

namespace tools {

/// True when the certificate's chain, checked by CryptoAPI whatever back end made the
/// certificate, is clean; CryptoException 30055 with the failing check's name otherwise.
bool checkCertificateChain(const boost::shared_ptr<crypto::ICertificate> &certificate);

} // namespace tools

} // namespace orvalen::plugin::wincrypt
