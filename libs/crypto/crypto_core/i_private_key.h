#pragma once

#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/i_certificate.h"
#include "shared/export.h"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <istream>
#include <ostream>
#include <vector>

namespace orvalen::plugin::crypto {

/// A private key reached through its certificate.
class PLUGIN_EXPORT IPrivateKey : private boost::noncopyable
{
public:
    virtual ~IPrivateKey() = default;

    virtual boost::shared_ptr<ICertificate> certificate() = 0;
    virtual boost::shared_ptr<IProvider> provider() = 0;

    /// Reads `data` to its end and writes the signature to `out`; answers whether it worked.
    virtual bool sign(std::istream &data,
                      std::ostream &out,
                      unsigned int options,
                      ICertificate::Format format,
                      const std::vector<SignedAttribute> &attributes) const = 0;
};

} // namespace orvalen::plugin::crypto
