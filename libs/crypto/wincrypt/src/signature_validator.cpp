/*
 * Answers whether a signature holds by way of tools::verify, passing separate content when the
 * pointer is set and otherwise letting the message supply its own; an exception counts as a failed
 * check.
 */
#include "crypto/wincrypt/signature_validator.h"

#include "crypto/wincrypt/tools.h"

namespace orvalen::plugin::wincrypt::binary {

bool Validator::operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
                           std::istream &signature,
                           std::istream *content) const
{
    try {
        if (content != nullptr) {
            return tools::verify(signature, *content, certificate);
        }
        return tools::verify(signature, boost::none, certificate);
    } catch (...) {
        // The named certificate's own encoding failed: nothing to compare with.
        return false;
    }
}

} // namespace orvalen::plugin::wincrypt::binary
