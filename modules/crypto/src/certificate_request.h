#pragma once

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/result_records.h"
#include "crypto/crypto_core/forward.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace orvalen::plugin::module {

/// Makes a key pair in a new container and a PKCS#10 request for it, records where the key
/// lives in csr.db and answers the container and the request.
boost::shared_ptr<crypto::format::CertificateResponse>
certificateRequest(const boost::weak_ptr<Session> &session,
                   const boost::shared_ptr<crypto::format::CertificateRequest> &request);

} // namespace orvalen::plugin::module
