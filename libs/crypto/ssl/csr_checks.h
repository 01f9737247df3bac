#pragma once

#include "crypto/crypto_core/csr_creator_params.h"

#include <boost/utility/string_view.hpp>

namespace orvalen::plugin::ssl {

/// Whether a certificate policy is an OID that a request carries as it was written: two or
/// more arcs, each a decimal number within 32 bits and none empty, the first 0, 1 or 2 (and
/// the second below 40 under 0 and 1, as the encoding requires).
bool isPolicyOid(boost::string_view text);

/// What both request creators refuse before any key is made, with CryptoException 30041 and
/// the offending field or policy as message: a policy that is not a policy OID, and a NUL in
/// any text that goes into the request (subject, extension and attribute values), which the
/// encoders would cut short.
void checkRequestValues(const crypto::CsrCreatorParams &params);

} // namespace orvalen::plugin::ssl
