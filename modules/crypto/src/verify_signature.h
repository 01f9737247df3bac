#pragma once

#include "crypto/crypto_core/verify_signature.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::module {

/// Whether the request's signature is valid, by the validator of its provider's signature
/// factory; the content document is read for type "detached" only. A signature that does not
/// verify answers false; CryptoException 30033 when the back end has no validator.
bool verifySignature(const boost::weak_ptr<Session> &session,
                     const boost::shared_ptr<crypto::format::VerifySignature> &request);

} // namespace orvalen::plugin::module
