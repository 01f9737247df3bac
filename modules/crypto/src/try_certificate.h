#pragma once

#include "crypto/crypto_core/forward.h"
#include "shared/file_info.h"

#include <boost/shared_ptr.hpp>

namespace orvalen::plugin::module::internal {

/// The certificate a request's document holds; CryptoException 30014 when the bytes are no
/// certificate or cannot be read (the cause is logged).
boost::shared_ptr<crypto::ICertificate> tryCertificate(const FileInfo &document);

} // namespace orvalen::plugin::module::internal
