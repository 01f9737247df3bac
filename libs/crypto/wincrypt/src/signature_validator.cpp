#include "crypto/wincrypt/signature_validator.h"

#include "crypto/wincrypt/tools.h"

namespace orvalen::plugin::wincrypt::binary {

bool Validator::operator()(const boost::shared_ptr<crypto::ICertificate> &,
                           std::istream &signature,
                           std::istream *content) const
{
    if (content != nullptr) {
        return tools::verify(signature, *content);
    }
    return tools::verify(signature, boost::none);
}

} // namespace orvalen::plugin::wincrypt::binary
