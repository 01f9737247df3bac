#pragma once

#include "module_state.h"

#include <string>

/// Steps shared by the digest, signing and verification entry points.
namespace orvalen::plugin::softtoken::operation_steps {

/// A caller's byte buffer as a string (empty for a null pointer).
std::string bytes(const CK_BYTE *data, CK_ULONG length);

/// Starts a digest context for an operation; false when OpenSSL refuses.
bool startDigest(Operation &operation, const EVP_MD *md);

/// Feeds input to an operation: a digest mechanism digests it, a mechanism that takes
/// prepared input collects it. A failure ends the operation.
CK_RV update(Operation &operation, const CK_BYTE *data, CK_ULONG length);

} // namespace orvalen::plugin::softtoken::operation_steps
